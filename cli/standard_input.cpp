/*
 * Copies a stream into a temporary file and keeps that file's path in static arrays, so that a
 * destructor or a signal handler can remove it. The first eight bytes decide whether the stream is
 * refused or which name the file gets. Then the folder is made, the static copy is armed, and the
 * rest is copied under a byte limit. Removal starts with an atomic exchange on the armed flag, so
 * a second caller finds nothing to do. The static copy serves the whole process and holds one
 * spooled input at a time.
 */
#include "cli/standard_input.h"

#include "host/app/heightmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vantrel::cli {

namespace fs = std::filesystem;

namespace {

const char* const said = "standard input";

// What removeNow removes, where a signal handler can reach it.
constexpr size_t pathRoom = 4096;
// Plain arrays, since a signal handler must not touch a std::string that may be changing. They are
// written before spoolArmed is set and read only after it was seen set.
char spoolFolder[pathRoom];
char spoolFile[pathRoom];
std::atomic<bool> spoolArmed{false};
// A handler could wait for ever on a lock held by the thread it interrupted, so the flag must need
// none.
static_assert(std::atomic<bool>::is_always_lock_free);

bool fits(const std::string& path) {
    // Strictly less, which leaves room for the terminating zero: the longest path taken has 4095
    // characters.
    return path.size() < pathRoom;
}

// Reads up to size bytes, fewer only at the end of the stream; -1 on an error.
ssize_t readFully(int fd, char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size - got);
        // A signal that arrives before data does is no error; the read is started again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

bool writeFully(int fd, const char* from, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, from, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too, otherwise the loop could turn without
        // getting further.
        if (n <= 0)
            return false;
        from += n;
        size -= size_t(n);
    }
    return true;
}

std::string sizeText(uint64_t bytes) {
    // Whole MiB are rounded down: 1048575 stays "1048575 bytes", while 1572864 becomes "1 MiB".
    return bytes < (uint64_t(1) << 20) ? std::to_string(bytes) + " bytes"
                                       : std::to_string(bytes >> 20) + " MiB";
}

} // namespace

SpooledInput::~SpooledInput() {
    // The file name is set only once the folder exists, so an object that never got that far
    // leaves the static paths alone.
    if (!file.empty())
        removeNow();
}

uint64_t SpooledInput::largestInput() {
    // Four bytes for each float32 height. The cast comes first so that the product is formed in 64
    // bits.
    const uint64_t largestRaw = uint64_t(largestHeightmapSide) * largestHeightmapSide * 4;
    const uint64_t memory = machineMemory();
    // A memory of 0 sets no bound; taking it as a minimum would refuse every input.
    return memory > 0 ? std::min(largestRaw, memory) : largestRaw;
}

std::string SpooledInput::shown(std::string text) {
    if (!spoolArmed.load())
        return text;
    const std::string path = spoolFile;
    // The search goes on behind the words just put in, so replaced text is not searched again. An
    // empty path would match at each position, hence the test.
    for (size_t at = text.find(path); !path.empty() && at != std::string::npos;
         at = text.find(path, at + std::strlen(said)))
        text.replace(at, path.size(), said);
    return text;
}

void SpooledInput::removeNow() {
    // Whoever swaps true for false does the removal, be it the destructor, spool or a handler. The
    // file goes before the folder because rmdir takes only an empty one.
    if (!spoolArmed.exchange(false))
        return;
    ::unlink(spoolFile);
    ::rmdir(spoolFolder);
}

bool SpooledInput::spool(int fd, uint64_t limit, std::string& error) {
    if (::isatty(fd) == 1) {
        error = std::string(said) + " is a terminal; pipe a heightmap into it (--input - < FILE)";
        return false;
    }
    // The first bytes say what the stream holds.
    std::vector<char> buffer(size_t(1) << 20);
    // A pipe may hand over fewer bytes than asked, so the head is collected in full before it is
    // compared.
    const ssize_t head = readFully(fd, buffer.data(), 8);
    if (head < 0) {
        error = std::string(said) + ": " + std::strerror(errno);
        return false;
    }
    if (head == 0) {
        error = std::string(said) + " is empty; pipe a heightmap into it";
        return false;
    }
    static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bool png = head == 8 && std::memcmp(buffer.data(), pngSignature, 8) == 0;
    // Four bytes are enough to tell a TIFF in either byte order, so a stream that ends before the
    // eighth byte is still recognised.
    if (!png && head >= 4 &&
        (std::memcmp(buffer.data(), "II*\0", 4) == 0 ||
         std::memcmp(buffer.data(), "MM\0*", 4) == 0)) {
        error = std::string(said) +
                ": a TIFF image; standard input takes a PNG image or raw float32 heights (.r32), "
                "give a TIFF as a file";
        return false;
    }

    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    // An absolute path still leads to the file if the working directory changes later. mkdtemp
    // overwrites the six X in place, so pattern then holds the real name.
    std::string pattern = fs::absolute(base, ec).string() + "/vantrel-stdin.XXXXXX";
    // Both possible file names have the same length, so one test covers either, and the shorter
    // folder path with it. It comes before mkdtemp so that a refusal leaves no folder behind.
    if (!fits(pattern + "/standard-input.r32")) {
        error = std::string(said) + ": the temporary folder's name is too long: " + base.string();
        return false;
    }
    if (!::mkdtemp(pattern.data())) {
        error = std::string(said) + ": cannot make a temporary folder in " + base.string() + ": " +
                std::strerror(errno);
        return false;
    }
    folder = pattern;
    file = folder + (png ? "/standard-input.png" : "/standard-input.r32");
    // The extra byte is the terminating zero. Both copies must be complete before spoolArmed is
    // set, or a handler could remove a half-written path.
    std::memcpy(spoolFolder, folder.c_str(), folder.size() + 1);
    std::memcpy(spoolFile, file.c_str(), file.size() + 1);
    spoolArmed = true;

    // O_EXCL makes the call fail if the name already exists, and O_CLOEXEC keeps the descriptor
    // out of programs started later.
    const int out =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The folder exists by now; the destructor removes it, as file is set and the paths are armed.
    if (out < 0) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    // The head has already left the stream and a pipe cannot be rewound, so it is written and
    // counted first.
    uint64_t total = uint64_t(head);
    bool written = writeFully(out, buffer.data(), size_t(head));
    int code = written ? 0 : errno;
    bool tooLarge = false, readFailed = false;
    while (written) {
        const ssize_t n = readFully(fd, buffer.data(), buffer.size());
        if (n < 0) {
            readFailed = true;
            // Kept at once, because the close below may change errno.
            code = errno;
            break;
        }
        if (n == 0)
            break;
        total += uint64_t(n);
        // Tested before the write, so the block that crosses the limit never reaches the disk; a
        // total equal to the limit passes.
        if (total > limit) {
            tooLarge = true;
            break;
        }
        written = writeFully(out, buffer.data(), size_t(n));
        code = written ? 0 : errno;
    }
    // close can report a write error that was held back. It counts only when nothing failed
    // earlier, so the first cause is the one reported.
    if (::close(out) != 0 && written && !tooLarge && !readFailed) {
        written = false;
        code = errno;
    }
    if (tooLarge)
        error = std::string(said) + ": more than " + sizeText(limit) +
                ", the most a heightmap on standard input may have here";
    else if (readFailed)
        error = std::string(said) + ": " + std::strerror(code);
    else if (!written)
        error = std::string(said) + ": cannot keep it in the temporary file " + file + ": " +
                std::strerror(code);
    else
        return true;
    // The message is complete by now, so the removal cannot disturb the errno it was built from.
    removeNow();
    return false;
}

} // namespace vantrel::cli
