// Files opened where a file is expected: only regular files (or links to
// them), checked on the opened descriptor, so that a named pipe, which would
// block the reader until someone writes to it, or a device, which may never
// end, is refused at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vantrel {

// What an open found besides the file: its size, and whether the path could
// not be opened at all (rather than naming something that is no file).
struct RegularFileInfo {
    uint64_t size = 0;
    bool openFailed = false;
};

// Opens path for reading ("rb"). On failure returns null and says why in
// reason, without the path: the system's answer, or "is a named pipe, not a
// file" and the like.
FILE* openRegularFile(const std::string& path, std::string& reason,
                      RegularFileInfo* info = nullptr);

// For a file that another library opens by its name: whether path is a
// regular file now, tried as openRegularFile tries it.
bool isRegularFile(const std::string& path, std::string& reason);

// What an entry of this mode (st_mode) is, when it is not a regular file:
// "is a named pipe, not a file"; empty for a regular file.
std::string notRegularReason(unsigned mode);

} // namespace vantrel
