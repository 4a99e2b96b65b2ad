#include "io/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

namespace {

// The descriptor of path opened for reading, or -1 with reason. O_NONBLOCK
// keeps the open of a pipe from waiting for a writer; it is cleared again for
// the reading of a regular file.
int openRegular(const std::string& path, std::string& reason, RegularFileInfo* found = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (found)
        *found = RegularFileInfo{0, fd < 0};
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    reason = notRegularReason(info.st_mode);
    if (!reason.empty()) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (found)
        found->size = uint64_t(info.st_size);
    return fd;
}

} // namespace

std::string notRegularReason(unsigned mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISFIFO(mode))
        return "is a named pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device, not a file";
    if (S_ISDIR(mode))
        return "is a folder, not a file";
    if (S_ISSOCK(mode))
        return "is a socket, not a file";
    return "is not a regular file";
}

FILE* openRegularFile(const std::string& path, std::string& reason, RegularFileInfo* info) {
    const int fd = openRegular(path, reason, info);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        reason = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

bool isRegularFile(const std::string& path, std::string& reason) {
    const int fd = openRegular(path, reason);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace vantrel
