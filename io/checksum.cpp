/*
 * Hashes a regular file with OpenSSL's SHA-256 in blocks of 1 MiB, so memory use does not grow
 * with the file; digest is touched only once the hash is finished, and a failure leaves its old
 * text.
 */
#include "io/checksum.h"

#include "io/png.h"
#include "io/regular_file.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vantrel {

bool fileSha256(const std::string& path, std::string& digest, std::string& reason,
                const std::atomic<bool>* cancel) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(openRegularFile(path, reason), std::fclose);
    if (!file)
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        reason = "no SHA-256 digest could be made";
        return false;
    }
    std::vector<unsigned char> block(1 << 20);
    for (;;) {
        // Polled once per block, so a cancel takes effect after at most one more read; relaxed
        // order is enough because the flag guards no other data.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            reason = interruptedReason;
            return false;
        }
        const size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0)
            EVP_DigestUpdate(context.get(), block.data(), got);
        // A short count means end of file or an error, which only ferror tells apart. A file of
        // exactly 2 MiB takes a third read, which returns 0 and ends the loop.
        if (got < block.size()) {
            if (std::ferror(file.get())) {
                reason = std::strerror(errno ? errno : EIO);
                return false;
            }
            break;
        }
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), sum, &length) != 1) {
        reason = "no SHA-256 digest could be made";
        return false;
    }
    static const char hex[] = "0123456789abcdef";
    digest.clear();
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes give 64 digits.
        digest += hex[sum[i] >> 4];
        digest += hex[sum[i] & 15];
    }
    return true;
}

} // namespace vantrel
