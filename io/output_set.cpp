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
// The first line of the list of a set that replaces the folder's: readers
// complete only those moves (a set that joins a folder never replaces a file).
const char* const replaceMark = "#replace";
// The folder's writer lock.
const char* const lockName = ".vantrel.lock";

// What removeLockNow removes, kept where a signal handler can reach it.
constexpr size_t pathRoom = 4096;
constexpr int foldersRoom = 8;
char exitLockPath[pathRoom];
char exitFolders[foldersRoom][pathRoom];
std::atomic<int> exitFolderCount{0};
std::atomic<bool> exitArmed{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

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

// The list of a complete set: the names to move in, and (as "-NAME") the
// earlier files that the new set does not have.
struct SetList {
    bool replaces = false;
    std::vector<std::string> names, removed;
};

SetList readList(const std::string& staging) {
    SetList list;
    std::ifstream in(join(staging, listName));
    for (std::string line; std::getline(in, line);) {
        if (line == replaceMark)
            list.replaces = true;
        else if (line.size() > 1 && line[0] == '-' && line.find('/') == std::string::npos)
            list.removed.push_back(line.substr(1));
        else if (!line.empty() && line[0] != '#' && line[0] != '-' &&
                 line.find('/') == std::string::npos)
            list.names.push_back(line);
    }
    return list;
}

// Moves a complete set in from staging and removes the earlier files it
// replaces; what is already in place stays.
void completeMove(const std::string& staging, const std::string& folder, const SetList& list) {
    for (const std::string& name : list.names)
        if (exists(join(staging, name)))
            ::rename(join(staging, name).c_str(), join(folder, name).c_str());
    for (const std::string& name : list.removed)
        if (std::find(list.names.begin(), list.names.end(), name) == list.names.end() &&
            isRegularFile(join(folder, name)))
            ::unlink(join(folder, name).c_str());
    syncPath(folder, true);
}

// The replacement takes the permissions, and where the system lets it the
// owner, of the file it replaces.
void keepModeOf(const std::string& existing, const std::string& replacement) {
    struct stat s;
    if (::lstat(existing.c_str(), &s) != 0 || !S_ISREG(s.st_mode))
        return;
    if (::chown(replacement.c_str(), s.st_uid, s.st_gid) != 0 && errno != EPERM)
        return;
    ::chmod(replacement.c_str(), s.st_mode & 07777);
}

// Whether the folder holds nothing but files of the set (its lock file aside).
bool holdsOnlySet(const std::string& folder, const OutputSet::Membership& isMember) {
    for (const std::string& name : entriesOf(folder))
        if (name != lockName && !(isMember(name) && isRegularFile(join(folder, name))))
            return false;
    return true;
}

// A lock file in folder, taken without waiting; -1 with errno when another
// process holds it or it cannot be made. A lock file removed by its holder
// while this process opened it is not the lock any more: opened again.
int takeLockFile(const std::string& folder) {
    const std::string path = join(folder, lockName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0)
            return -1;
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            errno = code;
            return -1;
        }
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// The move lock: a record lock on the first byte of a lock file, waited for.
bool moveLock(int fd, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLKW, &range) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Gives up a lock file of folder, removing it while it is still the one held.
void dropLockFile(const std::string& folder, int fd) {
    if (fd < 0)
        return;
    struct stat held, named;
    const std::string path = join(folder, lockName);
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        ::unlink(path.c_str());
    ::close(fd);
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
        if ((isMember(name) || name == listName || name == lockName ||
             isTemporaryOf(name, isMember)) &&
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
    unlock();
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
        const SetList setList = readList(leftover);
        const std::vector<std::string>& list = setList.names;
        if (complete && mode == Mode::Replace) {
            // Killed while moving a complete set in: finish the move.
            completeMove(leftover, folder, setList);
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

bool OutputSet::lock(std::string* error) {
    if (mode != Mode::Replace || writerLock >= 0)
        return true;
    if (!checkFolder(error))
        return false;
    const std::string named = shown.empty() ? "." : shown;
    if (!exists(folder)) {
        // The folder and its missing parents, removed again when no set is
        // committed.
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && !exists(p.string()); p = p.parent_path())
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
                const int code = errno;
                unlock();
                return fail(error, it->string() == folder ? named : it->string(), code);
            }
            foldersMade.push_back(it->string());
        }
    }
    writerLock = takeLockFile(folder);
    if (writerLock < 0) {
        const int code = errno;
        unlock();
        if (error && code == EWOULDBLOCK)
            *error = named + ": another run is writing into this folder";
        else if (error && (code == EACCES || code == EROFS || code == EPERM))
            *error = named + ": the folder is not writable";
        else
            fail(error, named, code);
        return false;
    }
    // The last lock wins the signal handler's attention: a program locks one
    // folder at a time.
    exitArmed = false;
    const std::string lockPath = join(folder, lockName);
    int count = 0;
    if (lockPath.size() < pathRoom) {
        std::memcpy(exitLockPath, lockPath.c_str(), lockPath.size() + 1);
        for (auto it = foldersMade.rbegin(); it != foldersMade.rend() && count < foldersRoom; ++it)
            if (it->size() < pathRoom)
                std::memcpy(exitFolders[count++], it->c_str(), it->size() + 1);
        exitFolderCount = count;
        exitArmed = true;
    }
    return true;
}

void OutputSet::unlock() {
    if (writerLock >= 0 || stagingWriterLock >= 0)
        exitArmed = false;
    dropLockFile(folder, stagingWriterLock);
    dropLockFile(folder, writerLock);
    stagingWriterLock = writerLock = -1;
    for (auto it = foldersMade.rbegin(); it != foldersMade.rend(); ++it)
        ::rmdir(it->c_str());
    foldersMade.clear();
}

void OutputSet::removeLockNow() {
    if (!exitArmed.exchange(false))
        return;
    ::unlink(exitLockPath);
    for (int k = 0; k < exitFolderCount.load(); ++k)
        ::rmdir(exitFolders[k]);
}

void OutputSet::settle(const std::string& path) {
    const std::string dir = path.empty() ? std::string(".") : path;
    // A commit moves its files under the move lock: once it is shared, every
    // list found is that of a run killed during its move. Without a lock file
    // no writer is at work.
    const int fd =
        ::open(join(dir, lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && !moveLock(fd, F_RDLCK)) {
        ::close(fd);
        return;
    }
    {
        for (const std::string& name : entriesOf(dir)) {
            if (name.empty() || name[0] != '.' || name.find("-staging.") == std::string::npos)
                continue;
            const std::string staging = join(dir, name);
            if (!isRegularFile(join(staging, listName)))
                continue;
            const int lock = lockFolder(staging, false);
            if (lock < 0)
                continue;
            const SetList list = readList(staging);
            if (list.replaces) {
                completeMove(staging, dir, list);
                ::unlink(join(staging, listName).c_str());
                ::rmdir(staging.c_str()); // what else it holds, the next run clears
            }
            ::close(lock);
        }
    }
    if (fd >= 0)
        ::close(fd);
}

void OutputSet::settleFolderOf(const std::string& file) {
    settle(fs::path(file).parent_path().string());
}

bool OutputSet::begin(std::string* error) {
    discard();
    if (!lock(error))
        return false;
    recover();
    const fs::path path(folder);
    const std::string parent = path.parent_path().string();
    if (!checkFolder(error))
        return false;
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0)
        return fail(error, shown.empty() ? "." : shown, ENOENT);

    if (mode == Mode::Replace) {
        // The exchange needs a folder that holds nothing but the set, on the
        // same file system as its parent, which we may write, and that is
        // not the working folder (which would be left behind, emptied).
        struct stat up, here;
        const bool onlySet = holdsOnlySet(folder, isMember);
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
            return fail(error, shown.empty() ? "." : shown, errno);
        }
        stagingLock = lockFolder(name, true);
        staging = std::move(name);
        return true;
    }
    return fail(error, shown, EEXIST);
}

bool OutputSet::writeList(const std::vector<std::string>& list, std::string* error) {
    ReplacingFile file(join(staging, listName));
    std::string reason;
    bool ok = file.open(&reason);
    if (ok && mode == Mode::Replace)
        ok = std::fprintf(file.stream(), "%s\n", replaceMark) > 0;
    for (const std::string& name : list)
        ok = ok && std::fprintf(file.stream(), "%s\n", name.c_str()) > 0;
    // The earlier files that the new set does not have, to go with the move.
    if (mode == Mode::Replace)
        for (const std::string& name : entriesOf(folder))
            if (isMember(name) && std::find(list.begin(), list.end(), name) == list.end() &&
                isRegularFile(join(folder, name)))
                ok = ok && std::fprintf(file.stream(), "-%s\n", name.c_str()) > 0;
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
        if (name != listName && name != lockName && isRegularFile(join(staging, name))) {
            if (mode == Mode::Replace)
                keepModeOf(join(folder, name), join(staging, name));
            if (const int code = syncPath(join(staging, name), false))
                return fail(error, finalPath(name), code);
            placed.push_back(name);
        }
    if (const int code = syncPath(staging, true))
        return fail(error, finalPath(""), code);

    // The moves run under a record lock on the lock file (apart from the
    // writer's own lock on it), which readers share while they look for an
    // unfinished move.
    const bool moving = writerLock >= 0 && moveLock(writerLock, F_WRLCK);
    const bool committed = commitLocked(error);
    if (moving)
        moveLock(writerLock, F_UNLCK);
    if (!committed)
        return false;
    ::close(stagingLock);
    stagingLock = -1;
    staging.clear();
    foldersMade.clear();
    unlock();
    return true;
}

bool OutputSet::commitLocked(std::string* error) {
    const std::string parent = fs::path(folder).parent_path().string();
    bool done = false;
    if (mode == Mode::Replace && beside) {
        const bool onlySet = holdsOnlySet(folder, isMember);
        // The new folder takes the mode of the one it replaces, and a lock
        // file of its own, held, so that the lock holds on across the
        // exchange.
        struct stat info;
        if (onlySet && ::stat(folder.c_str(), &info) == 0)
            ::chmod(staging.c_str(), info.st_mode & 07777);
        if (onlySet && stagingWriterLock < 0)
            stagingWriterLock = takeLockFile(staging);
        if (onlySet && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(),
                                   RENAME_EXCHANGE) == 0) {
            // The earlier set now lies under the staging name.
            removeStaging(staging, isMember, folder);
            done = true;
        } else if (onlySet && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                   errno != EXDEV) {
            const int code = errno;
            dropLockFile(staging, stagingWriterLock);
            stagingWriterLock = -1;
            return fail(error, shown, code);
        } else if (stagingWriterLock >= 0) {
            dropLockFile(staging, stagingWriterLock);
            stagingWriterLock = -1;
        }
    }
    if (done)
        return syncPath(parent, true), true;
    return mode == Mode::Replace ? commitByRenames(error) : commitByLinks(error);
}

bool OutputSet::commitByRenames(std::string* error) {
    if (!writeList(placed, error))
        return false;
    for (size_t i = 0; i < placed.size(); ++i) {
        const std::string& name = placed[i];
        if (::rename(join(staging, name).c_str(), join(folder, name).c_str()) != 0) {
            const int code = errno;
            if (i > 0) {
                // Part of the set is in; the list stays for the next run (or
                // reader) to finish the move.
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
    if (stagingWriterLock >= 0) {
        dropLockFile(staging, stagingWriterLock);
        stagingWriterLock = -1;
    }
    if (!staging.empty()) {
        removeStaging(staging, isMember, "");
        staging.clear();
    }
    if (stagingLock >= 0) {
        ::close(stagingLock);
        stagingLock = -1;
    }
}

} // namespace vantrel
