// The fuzzer's input as a file: the readers take a path, check what kind of
// file it is and how large, and read it as they read a user's file.
#pragma once

#include "host/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vantrel::fuzz {

// A file of this process under /dev/shm (or TMPDIR), ending in suffix.
inline const std::string& inputPath(const char* suffix) {
    static const std::string path = [suffix] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/vantrel-fuzz-" + std::to_string(getpid()) +
               suffix;
    }();
    return path;
}

// Once at the start: the readers' log lines go nowhere (a fuzzer reads
// millions of files), and the file goes at the end.
inline void prepareInput(const char* suffix) {
    trSetMessageSink([](trMessageKind, std::string_view) {});
    static const char* s = suffix;
    std::atexit([] { std::remove(inputPath(s).c_str()); });
}

// The input written to the file of this process; its path.
inline const std::string& writeInput(const char* suffix, const uint8_t* data, size_t size) {
    const std::string& path = inputPath(suffix);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        std::abort();
    return path;
}

} // namespace vantrel::fuzz
