// The update service's answer as the check reads it, on arbitrary bytes: a
// status and a body in pieces of any size. The answer tells of a newer
// version exactly when its status is 200 and its body begins with ">".
//
// Input: the status as two bytes, little-endian; then pieces of the body,
// each one byte of length and that many bytes (the last one may end short).
#include "node/update_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const long status = long(data[0]) | long(data[1]) << 8;
    vantrel::UpdateAnswer answer;
    std::string body;
    for (size_t at = 2; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        const char* piece = reinterpret_cast<const char*>(data + at + 1);
        answer.takeBody(piece, length);
        body.append(piece, length);
        at += 1 + length;
    }
    const bool expected = status == 200 && !body.empty() && body[0] == '>';
    if (answer.counts(status) != (status == 200) || answer.newerVersion(status) != expected)
        std::abort();
    return 0;
}
