// The SHA-256 digest of a file, so that a run's record says which bytes it
// eroded.
#pragma once

#include <atomic>
#include <string>

namespace vantrel {

// The digest of the regular file at path, as 64 lower-case hexadecimal
// digits. On failure returns false and says why in reason, without the path:
// the system's answer, "is a named pipe, not a file" and the like, or
// "interrupted" when cancel became true.
bool fileSha256(const std::string& path, std::string& digest, std::string& reason,
                const std::atomic<bool>* cancel = nullptr);

} // namespace vantrel
