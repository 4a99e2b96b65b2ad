// Helpers of the command-line tests: a scratch folder, PNG files written and
// read with libpng directly (independent of io/), and the built program run
// as a process.
#pragma once

#include <png.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::test {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        path =
            fs::temp_directory_path() / ("vantrel-test-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // A folder at a given place, as for the outputs of one of several
    // programs that run at once.
    explicit ScratchFolder(const fs::path& at) : path(at) { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }

    fs::path path;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

struct PngImage {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    std::vector<uint16_t> samples; // row by row, top row first
    bool ok = false;
};

// colourType: PNG_COLOR_TYPE_GRAY or PNG_COLOR_TYPE_RGB; samples top row first.
inline bool writeTestPng(const std::string& path, uint32_t width, uint32_t height, int bitDepth,
                         int colourType, const std::vector<uint16_t>& samples) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, bitDepth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    const size_t perRow = size_t(width) * size_t(channels);
    std::vector<uint8_t> row(perRow * size_t(bitDepth / 8));
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < perRow; ++i) {
            uint16_t s = samples[y * perRow + i];
            if (bitDepth == 16) {
                row[2 * i] = uint8_t(s >> 8);
                row[2 * i + 1] = uint8_t(s);
            } else {
                row[i] = uint8_t(s);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

inline PngImage readTestPng(const std::string& path) {
    PngImage image;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return image;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t>* pixels = new std::vector<uint8_t>;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        delete pixels;
        image.ok = false;
        return image;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.bitDepth = png_get_bit_depth(png, info);
    image.colourType = png_get_color_type(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels->resize(rowBytes * image.height);
    for (uint32_t y = 0; y < image.height; ++y)
        png_read_row(png, pixels->data() + y * rowBytes, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    const size_t bytesPerSample = image.bitDepth == 16 ? 2 : 1;
    for (size_t i = 0; i + bytesPerSample <= pixels->size(); i += bytesPerSample)
        image.samples.push_back(bytesPerSample == 2 ? uint16_t((*pixels)[i] << 8 | (*pixels)[i + 1])
                                                    : (*pixels)[i]);
    delete pixels;
    image.ok = true;
    return image;
}

struct RunResult {
    int status = -1; // exit status, or minus the signal that ended the program
    std::string out, err;
};

// Runs the built program with the arguments, standard input from a file
// (/dev/null unless given); returns once it has ended.
class Program {
public:
    explicit Program(const std::vector<std::string>& args, const ScratchFolder& scratch,
                     const std::string& input = "/dev/null")
        : outPath(scratch / "stdout.txt"), errPath(scratch / "stderr.txt") {
        std::vector<std::string> all{VANTREL_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    std::string errSoFar() const { return readFile(errPath); }

    // Waits (at most `limit`) until the program has its own handler for the
    // signal in place, as the system shows in the process's caught-signal
    // mask; a signal sent before then would end it without its cleanup, as
    // it would any program still starting. False when the limit passed.
    bool waitUntilCatching(int number, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            std::istringstream lines(readFile(status));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("SigCgt:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (number - 1) & 1))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Never a broadcast: without a child (pid -1) kill would reach every
    // process the user may signal.
    void signal(int number) const {
        if (pid > 0)
            kill(pid, number);
    }

    // A program that is still running after `limit` (none: no limit) is
    // killed, and its status is -SIGKILL: a run that should have stopped
    // fails its test instead of holding the suite for as long as it erodes.
    RunResult wait(std::chrono::seconds limit = std::chrono::seconds::zero()) {
        RunResult r;
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        bool ended = false;
        while (pid > 0 && limit.count() > 0 && !ended) {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid)
                ended = true;
            else if (got < 0)
                break;
            else {
                if (std::chrono::steady_clock::now() >= end)
                    kill(pid, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (pid > 0 && (ended || waitpid(pid, &status, 0) == pid))
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        r.out = readFile(outPath);
        r.err = readFile(errPath);
        return r;
    }

private:
    std::string outPath, errPath;
    pid_t pid = -1;
};

// How long a signalled program may take to stop, even under the race
// detector, before its test gives up on it.
inline constexpr std::chrono::seconds stopsWithin{300};

inline RunResult runProgram(const std::vector<std::string>& args, const ScratchFolder& scratch,
                            const std::string& input = "/dev/null") {
    return Program(args, scratch, input).wait();
}

// The folder of the elevation sample, data/ of the repository, or empty
// when it is absent.
inline std::string sharedData() {
    const std::string dir = VANTREL_REPOSITORY_DATA;
    return fs::exists(fs::path(dir) / "tujunga-640.png") ? dir : std::string{};
}

} // namespace vantrel::test
