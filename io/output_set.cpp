#include "io/output_set.h"

#include "io/replacing_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The list of the new set's names, stored in a staging folder once every file
// in it is complete: from then on the set is to be moved in, not thrown away.
const char* const listName = ".complete";

std::atomic<unsigned> stagingCounter{0};

std::string reasonOf(int code) {
    return std::strerror(code);
}

bool fail(std::string* error, const std::string& path, int code) {
    if (error)
        *error = path + ": " + reasonOf(code);
    return false;
}

std::string join(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).string();
}

bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "PREFIX<pid>.<k>": the name of a staging folder of one run.
bool isStagingName(const std::string& name, const std::string& prefix, pid_t* pid = nullptr) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !allDigits(rest.substr(0, dot)) ||
        !allDigits(rest.substr(dot + 1)))
        return false;
    if (pid)
        *pid = pid_t(std::stol(std::string(rest.substr(0, dot))));
    return true;
}

// "NAME.<pid>.<k>.tmp", the temporary file of a replacing write of NAME.
bool isTemporaryOf(const std::string& name, const OutputSet::Membership& isMember,
                   pid_t* pid = nullptr) {
    if (name.size() < 8 || name.compare(name.size() - 4, 4, ".tmp") != 0)
        return false;
    std::string base = name.substr(0, name.size() - 4);
    size_t k = base.rfind('.');
    if (k == std::string::npos || !allDigits(std::string_view(base).substr(k + 1)))
        return false;
    size_t p = base.rfind('.', k - 1);
    if (p == std::string::npos || p == 0 ||
        !allDigits(std::string_view(base).substr(p + 1, k - p - 1)))
        return false;
    const std::string target = base.substr(0, p);
    if (pid)
        *pid = pid_t(std::stol(base.substr(p + 1, k - p - 1)));
    return target == listName || isMember(target);
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool isRegularFile(const std::string& path) {
    struct stat s;
    return ::lstat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool exists(const std::string& path) {
    struct stat s;
    return ::lstat(path.c_str(), &s) == 0;
}

int syncPath(const std::string& path, bool directory) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return errno;
    int code = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; its entries are then as safe as
    // the file system makes them.
    if (directory && (code == EINVAL || code == EROFS))
        code = 0;
    return code;
}

// Takes the lock of a staging folder: a run holds it on its own folder until
// it ends, and the system drops it when the run is killed.
int lockFolder(const std::string& path, bool wait) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> readList(const std::string& staging) {
    std::vector<std::string> names;
    std::ifstream in(join(staging, listName));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find('/') == std::string::npos)
            names.push_back(line);
    return names;
}

// The files of the set in folder that the list does not hold.
void removeOthers(const std::string& folder, const std::vector<std::string>& keep,
                  const OutputSet::Membership& isMember) {
    for (const std::string& name : entriesOf(folder))
        if (isMember(name) && std::find(keep.begin(), keep.end(), name) == keep.end() &&
            isRegularFile(join(folder, name)))
            ::unlink(join(folder, name).c_str());
}

// Empties a staging folder of what a run of the kind puts there and removes
// it. Anything else was put there by someone else: it goes back to the folder
// when returnTo is given (an earlier folder swapped out while a file was being
// added to it), else it stays, and so does the staging folder.
void removeStaging(const std::string& staging, const OutputSet::Membership& isMember,
                   const std::string& returnTo) {
    for (const std::string& name : entriesOf(staging)) {
        const std::string path = join(staging, name);
        if ((isMember(name) || name == listName || isTemporaryOf(name, isMember)) &&
            isRegularFile(path))
            ::unlink(path.c_str());
        else if (!returnTo.empty())
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, join(returnTo, name).c_str(),
                        RENAME_NOREPLACE);
    }
    ::rmdir(staging.c_str());
}

// ".NAME.TAG-staging." beside the folder, ".TAG-staging." inside it.
std::string stagingPrefix(const std::string& folderName, const std::string& tag) {
    std::string prefix(1, '.');
    if (!folderName.empty())
        prefix.append(folderName).append(1, '.');
    return prefix.append(tag).append("-staging.");
}

bool processGone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

OutputSet::OutputSet(std::string folderPath, std::string tagName, Membership membership,
                     Mode setMode)
    : shown(std::move(folderPath)), tag(std::move(tagName)), isMember(std::move(membership)),
      mode(setMode) {
    // A link to a folder stands for the folder it points at: the set goes
    // there and the link stays.
    std::error_code ec;
    fs::path path = shown.empty() ? fs::path(".") : fs::path(shown);
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    folder = ec ? fs::absolute(path).lexically_normal().string() : resolved.string();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
}

OutputSet::~OutputSet() {
    discard();
}

std::string OutputSet::stagingPath(const std::string& name) const {
    return join(staging, name);
}

std::string OutputSet::finalPath(const std::string& name) const {
    return shown.empty() ? name : join(shown, name);
}

void OutputSet::recover() {
    const fs::path path(folder);
    const std::string parent = path.parent_path().string();
    const std::string insidePrefix = stagingPrefix("", tag);
    const std::string besidePrefix = stagingPrefix(path.filename().string(), tag);
    std::vector<std::pair<std::string, bool>> leftovers; // path, beside
    for (const std::string& name : entriesOf(folder))
        if (isStagingName(name, insidePrefix) && join(folder, name) != staging)
            leftovers.emplace_back(join(folder, name), false);
    if (mode == Mode::Replace)
        for (const std::string& name : entriesOf(parent))
            if (isStagingName(name, besidePrefix) && join(parent, name) != staging)
                leftovers.emplace_back(join(parent, name), true);

    for (const auto& [leftover, isBeside] : leftovers) {
        const int lock = lockFolder(leftover, false);
        if (lock < 0)
            continue; // a live run's, or not a folder of ours
        const bool complete = exists(join(leftover, listName));
        const std::vector<std::string> list = readList(leftover);
        if (complete && mode == Mode::Replace) {
            // Killed while moving a complete set in: finish the move.
            for (const std::string& name : list)
                if (exists(join(leftover, name)))
                    ::rename(join(leftover, name).c_str(), join(folder, name).c_str());
            removeOthers(folder, list, isMember);
            syncPath(folder, true);
        } else if (complete) {
            // Killed while linking a complete set in: finish, unless a name
            // was taken meanwhile; then take back what was linked.
            bool taken = false;
            for (const std::string& name : list)
                taken |= exists(join(leftover, name)) && exists(join(folder, name)) &&
                         !sameFile(join(leftover, name), join(folder, name));
            for (const std::string& name : list) {
                const std::string staged = join(leftover, name), target = join(folder, name);
                if (taken && sameFile(staged, target))
                    ::unlink(target.c_str());
                else if (!taken && exists(staged) && !exists(target))
                    ::link(staged.c_str(), target.c_str());
            }
            syncPath(folder, true);
        }
        removeStaging(leftover, isMember, isBeside && fs::is_directory(folder) ? folder : "");
        ::close(lock);
    }

    // Temporary files of writes into the folder by processes that are gone.
    if (mode == Mode::Replace)
        for (const std::string& name : entriesOf(folder)) {
            pid_t pid = 0;
            if (isTemporaryOf(name, isMember, &pid) && processGone(pid) &&
                isRegularFile(join(folder, name)))
                ::unlink(join(folder, name).c_str());
        }
}

bool OutputSet::checkFolder(std::string* error) const {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0)
        return (errno == ENOENT && mode == Mode::Replace) ||
               fail(error, shown.empty() ? "." : shown, errno);
    if (S_ISDIR(info.st_mode))
        return true;
    if (error)
        *error =
            shown + (S_ISREG(info.st_mode) ? ": is a file, not a folder" : ": is not a folder");
    return false;
}

bool OutputSet::begin(std::string* error) {
    discard();
    recover();
    const fs::path path(folder);
    const std::string parent = path.parent_path().string();
    if (!checkFolder(error))
        return false;
    struct stat info;
    folderMissing = ::stat(folder.c_str(), &info) != 0;

    if (folderMissing) {
        // Parents first, removed again when the set is discarded.
        std::vector<fs::path> missing;
        for (fs::path p = path.parent_path(); !p.empty() && !exists(p.string());
             p = p.parent_path())
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
                const int code = errno;
                removeParentsMade();
                return fail(error, it->string(), code);
            }
            parentsMade.push_back(it->string());
        }
        beside = true;
    } else if (mode == Mode::Replace) {
        // The exchange needs a folder that holds nothing but the set, on the
        // same file system as its parent, which we may write, and that is
        // not the working folder (which would be left behind, emptied).
        struct stat up, here;
        bool onlySet = true;
        for (const std::string& name : entriesOf(folder))
            onlySet = onlySet && isMember(name) && isRegularFile(join(folder, name));
        const bool working =
            ::stat(".", &here) == 0 && here.st_dev == info.st_dev && here.st_ino == info.st_ino;
        beside = onlySet && !working && path.has_parent_path() && path != path.root_path() &&
                 ::stat(parent.c_str(), &up) == 0 && up.st_dev == info.st_dev &&
                 ::access(parent.c_str(), W_OK) == 0;
    } else {
        beside = false;
    }

    const std::string prefix = beside ? join(parent, stagingPrefix(path.filename().string(), tag))
                                      : join(folder, stagingPrefix("", tag));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name =
            prefix + std::to_string(::getpid()) + "." + std::to_string(stagingCounter.fetch_add(1));
        // A staging folder inside the output folder is private; one beside it
        // becomes the output folder.
        if (::mkdir(name.c_str(), beside ? 0777 : 0700) != 0) {
            if (errno == EEXIST)
                continue;
            const int code = errno;
            removeParentsMade();
            return fail(error, shown.empty() ? "." : shown, code);
        }
        stagingLock = lockFolder(name, true);
        staging = std::move(name);
        return true;
    }
    removeParentsMade();
    return fail(error, shown, EEXIST);
}

bool OutputSet::writeList(const std::vector<std::string>& list, std::string* error) {
    ReplacingFile file(join(staging, listName));
    std::string reason;
    bool ok = file.open(&reason);
    for (const std::string& name : list)
        ok = ok && std::fprintf(file.stream(), "%s\n", name.c_str()) > 0;
    if (ok && file.commit(&reason)) {
        const int code = syncPath(staging, true);
        return code == 0 || fail(error, finalPath(""), code);
    }
    if (error)
        *error = finalPath("") + ": " + (reason.empty() ? reasonOf(EIO) : reason);
    return false;
}

bool OutputSet::commit(std::string* error) {
    if (staging.empty())
        return fail(error, shown, EINVAL);
    placed.clear();
    for (const std::string& name : entriesOf(staging))
        if (name != listName && isRegularFile(join(staging, name))) {
            if (const int code = syncPath(join(staging, name), false))
                return fail(error, finalPath(name), code);
            placed.push_back(name);
        }
    if (const int code = syncPath(staging, true))
        return fail(error, finalPath(""), code);

    const std::string parent = fs::path(folder).parent_path().string();
    bool done = false;
    if (mode == Mode::Replace && beside && folderMissing) {
        done = ::rename(staging.c_str(), folder.c_str()) == 0;
        if (!done && errno != EEXIST && errno != ENOTEMPTY)
            return fail(error, shown, errno);
        folderMissing = false;
    }
    if (mode == Mode::Replace && beside && !done) {
        bool onlySet = true;
        for (const std::string& name : entriesOf(folder))
            onlySet = onlySet && isMember(name) && isRegularFile(join(folder, name));
        // The new folder takes the mode of the one it replaces.
        struct stat info;
        if (onlySet && ::stat(folder.c_str(), &info) == 0)
            ::chmod(staging.c_str(), info.st_mode & 07777);
        if (onlySet && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(),
                                   RENAME_EXCHANGE) == 0) {
            // The earlier set now lies under the staging name.
            removeStaging(staging, isMember, folder);
            done = true;
        } else if (onlySet && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                   errno != EXDEV) {
            return fail(error, shown, errno);
        }
    }
    if (done) {
        syncPath(parent, true);
    } else if (!(mode == Mode::Replace ? commitByRenames(error) : commitByLinks(error))) {
        return false;
    }
    ::close(stagingLock);
    stagingLock = -1;
    staging.clear();
    parentsMade.clear();
    return true;
}

bool OutputSet::commitByRenames(std::string* error) {
    if (!writeList(placed, error))
        return false;
    for (size_t i = 0; i < placed.size(); ++i) {
        const std::string& name = placed[i];
        if (::rename(join(staging, name).c_str(), join(folder, name).c_str()) != 0) {
            const int code = errno;
            if (i > 0) {
                // Part of the set is in; the list stays for the next run to
                // finish the move.
                ::close(stagingLock);
                stagingLock = -1;
                staging.clear();
            } else {
                ::unlink(join(staging, listName).c_str());
            }
            return fail(error, finalPath(name), code);
        }
    }
    removeOthers(folder, placed, isMember);
    syncPath(folder, true);
    removeStaging(staging, isMember, "");
    return true;
}

bool OutputSet::commitByLinks(std::string* error) {
    if (!writeList(placed, error))
        return false;
    std::vector<std::string> linked;
    for (const std::string& name : placed) {
        const std::string staged = join(staging, name), target = join(folder, name);
        if (::link(staged.c_str(), target.c_str()) == 0) {
            linked.push_back(name);
            continue;
        }
        int code = errno;
        if (code != EEXIST) {
            // A file system without links: copy under the name, never over a
            // file that is there.
            std::error_code ec;
            if (fs::copy_file(staged, target, fs::copy_options::none, ec) && !ec &&
                syncPath(target, false) == 0) {
                linked.push_back(name);
                continue;
            }
            code = ec ? ec.value() : code;
        }
        undoLinks(linked);
        ::unlink(join(staging, listName).c_str());
        return fail(error, finalPath(name), code);
    }
    syncPath(folder, true);
    removeStaging(staging, isMember, "");
    return true;
}

void OutputSet::undoLinks(const std::vector<std::string>& linked) {
    // Names this commit has just made, nobody else's.
    for (const std::string& name : linked)
        ::unlink(join(folder, name).c_str());
}

void OutputSet::discard() {
    if (!staging.empty()) {
        removeStaging(staging, isMember, "");
        staging.clear();
    }
    if (stagingLock >= 0) {
        ::close(stagingLock);
        stagingLock = -1;
    }
    removeParentsMade();
}

void OutputSet::removeParentsMade() {
    for (auto it = parentsMade.rbegin(); it != parentsMade.rend(); ++it)
        ::rmdir(it->c_str());
    parentsMade.clear();
}

} // namespace vantrel
