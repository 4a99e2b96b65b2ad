// A file written beside its target and moved over it only when complete, so a
// failed write never destroys the file that was there before and never leaves
// a partial one behind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace vantrel {

class ReplacingFile {
public:
    explicit ReplacingFile(std::string path);
    // Closes and removes the temporary file unless commit succeeded.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Opens the stream that receives the content: a new temporary file in the
    // target's folder. A target that exists and is not a regular file (a
    // folder, a pipe, a device) is refused. A symbolic
    // link to a regular file is kept: the file it points at is replaced. An
    // existing regular file that may not be written is refused, as a plain
    // open for writing would refuse it. On failure says why in error.
    bool open(std::string* error);
    FILE* stream() const { return file; }

    // Hands what has been written so far to the disk without waiting for
    // it, so that the sync of commit finds less to do (where the system
    // offers that; elsewhere nothing). False when the stream cannot be
    // flushed.
    bool startWriting();

    // Flushes, syncs and closes the stream, then renames the temporary file
    // over the target. On failure the temporary file is removed.
    bool commit(std::string* error);

    // Closes the stream and removes the temporary file.
    void discard();

private:
    std::string target;    // where the content ends up (a link resolved)
    std::string temporary; // empty when writing in place
    FILE* file = nullptr;
};

// Writes the bytes as the whole content of path through a ReplacingFile. On
// failure says why in error.
bool replaceFileContent(const std::string& path, const void* bytes, size_t length,
                        std::string* error);

// text as the whole content of path, through a ReplacingFile. On failure
// says why in error ("write error" when the system said nothing).
bool writeTextFile(const std::string& path, std::string_view text, std::string& error);

} // namespace vantrel
