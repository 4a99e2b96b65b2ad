#include "io/replacing_file.h"

#include "io/regular_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temporaryCounter{0};

void setError(std::string* error, int code) {
    if (error)
        *error = std::strerror(code);
}

} // namespace

ReplacingFile::ReplacingFile(std::string path) : target(std::move(path)) {}

ReplacingFile::~ReplacingFile() {
    discard();
}

bool ReplacingFile::open(std::string* error) {
    discard();
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec); // follows links
    // Only a regular file is replaced: a pipe would block the writer until
    // someone reads it, and a device is not where a file belongs.
    struct stat info;
    if (fs::exists(status) && ::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (error)
            *error = notRegularReason(info.st_mode);
        return false;
    }
    if (fs::exists(status)) {
        if (fs::is_symlink(fs::symlink_status(target, ec))) {
            fs::path resolved = fs::canonical(target, ec);
            if (ec) {
                setError(error, ec.value());
                return false;
            }
            target = resolved.string();
        }
        if (::access(target.c_str(), W_OK) != 0) {
            setError(error, errno);
            return false;
        }
    }
    // A name of this process that nobody else uses; O_EXCL makes sure of it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = target + "." + std::to_string(::getpid()) + "." +
                           std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            setError(error, errno);
            return false;
        }
        file = ::fdopen(fd, "wb");
        if (!file) {
            int code = errno;
            ::close(fd);
            ::unlink(name.c_str());
            setError(error, code);
            return false;
        }
        temporary = std::move(name);
        return true;
    }
    setError(error, EEXIST);
    return false;
}

bool ReplacingFile::startWriting() {
    if (!file || std::fflush(file) != 0)
        return false;
#ifdef __linux__
    ::sync_file_range(::fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return true;
}

bool ReplacingFile::commit(std::string* error) {
    if (!file) {
        setError(error, EBADF);
        return false;
    }
    int code = 0;
    if (std::fflush(file) != 0 || std::ferror(file))
        code = errno ? errno : EIO;
    // The data must be on disk before the name points at it, or a crash right
    // after the rename could leave an empty file where a good one was.
    if (code == 0 && !temporary.empty() && ::fsync(::fileno(file)) != 0)
        code = errno;
    // The new content keeps the permissions, and where the system lets it
    // the owner, of the file it replaces.
    struct stat earlier;
    if (code == 0 && !temporary.empty() && ::stat(target.c_str(), &earlier) == 0 &&
        S_ISREG(earlier.st_mode)) {
        const int fd = ::fileno(file);
        if (::fchown(fd, earlier.st_uid, earlier.st_gid) == 0 || errno == EPERM)
            ::fchmod(fd, earlier.st_mode & 07777);
    }
    FILE* closing = file;
    file = nullptr;
    if (std::fclose(closing) != 0 && code == 0)
        code = errno ? errno : EIO;
    if (code == 0 && !temporary.empty() && std::rename(temporary.c_str(), target.c_str()) != 0)
        code = errno;
    if (code != 0) {
        discard();
        setError(error, code);
        return false;
    }
    temporary.clear();
    return true;
}

void ReplacingFile::discard() {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
}

bool replaceFileContent(const std::string& path, const void* bytes, size_t length,
                        std::string* error) {
    ReplacingFile file(path);
    if (!file.open(error))
        return false;
    if (std::fwrite(bytes, 1, length, file.stream()) != length) {
        if (error)
            *error = std::strerror(errno ? errno : EIO);
        return false;
    }
    return file.commit(error);
}

bool writeTextFile(const std::string& path, std::string_view text, std::string& error) {
    error.clear();
    if (!replaceFileContent(path, text.data(), text.size(), &error)) {
        if (error.empty())
            error = "write error";
        return false;
    }
    return true;
}

} // namespace vantrel
