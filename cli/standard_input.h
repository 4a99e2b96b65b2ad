// `--input -`: a heightmap read from standard input. The readers need a file
// they can seek in, so the stream is spooled into a private temporary file
// first: a folder of its own (mode 0700) in the temporary folder, the file in
// it created anew (mode 0600), named by what the stream holds (a PNG image,
// else raw float32 heights), and both removed when the command ends, also
// when an interrupt ends it at once.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel::cli {

class SpooledInput {
public:
    SpooledInput() = default;
    ~SpooledInput();
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;

    // Reads the descriptor to its end into the file, refusing a stream of
    // more than limit bytes. False with error (naming "standard input").
    bool spool(int fd, uint64_t limit, std::string& error);
    const std::string& path() const { return file; }

    // The most bytes an input on standard input may have: that of the largest
    // .r32 heightmap, and no more than the machine's memory, which its heights
    // need (a PNG image's heights need more than its file).
    static uint64_t largestInput();
    // text with the spooled file's path, wherever it appears, said as
    // "standard input".
    static std::string shown(std::string text);
    // Removes the file and its folder; safe in a signal handler.
    static void removeNow();

private:
    std::string folder, file;
};

} // namespace vantrel::cli
