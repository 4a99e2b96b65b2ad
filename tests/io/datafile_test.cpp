/*
 * Checks the writer and the reader of erosion data files against exact bytes, log lines, changes
 * made to the owner and grid cells. The writer tests save a TestOwner's layer and compare what is
 * on disk, or make the write fail and look for leftovers. The reader tests take files put together
 * with Bytes or saved by the writer, read them into another owner and check the layer, flags and
 * messages that result. A trMessageCapture has to exist before the call whose log is compared.
 * Tests that limit file size or memory run their check in a child process and get a bool from it.
 */
#include "io/datafile.h"

#include "host/log.h"
#include "io_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vantrel {
namespace {

using testing::fillDistinct;
using testing::readFile;
using testing::TempDir;
using testing::TestOwner;
using testing::writeFile;

// Closing lines of the log. A version 2 read that completes ends with this one, while a version 1
// or unversioned read that completes is expected to add nothing after its reading line.
const std::string done = "Vantrel: ...done";
const std::string corrupted = "Vantrel: ...file is corrupted!";
const std::string unexpectedEnd = "Vantrel: ...unexpected end of file!";
const std::string readError = "Vantrel: ...file read error!";
const std::string writingError = "Vantrel: ...writing error!";

// The path stands in quotes here but not in writingLine. The tests compare whole lines, so the two
// forms must stay apart.
std::string readingLine(const std::string& path) {
    return "Vantrel: reading erosion data from \"" + path + "\"...";
}
std::string writingLine(const std::string& path) {
    return "Vantrel: writing erosion data to " + path + "...";
}

// Compares the bytes, not the float values, so 0.0f and -0.0f count as different. The resolutions
// are compared first: with unequal ones the memcmp, which takes its length from a, could run past
// the end of b.
template <class T> bool sameCells(const Raster<T>& a, const Raster<T>& b) {
    return a.resolution == b.resolution &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Little-endian file contents built field by field.
struct Bytes {
    std::vector<uint8_t> v;
    // Lowest byte first, whatever the host's own order. The shift is done on the unsigned value,
    // so a negative number keeps its two's complement bits: -5 becomes FB FF FF FF, and 8194
    // becomes 02 20 00 00.
    Bytes& i32(int32_t x) {
        for (int k = 0; k < 4; ++k)
            v.push_back(uint8_t(uint32_t(x) >> (8 * k)));
        return *this;
    }
    Bytes& byte(uint8_t b) {
        v.push_back(b);
        return *this;
    }
    // count floats start, start + 1, ...
    Bytes& floats(size_t count, float start) {
        for (size_t i = 0; i < count; ++i) {
            float f = start + float(i);
            uint8_t raw[4];
            // Copies the float as the host holds it, so these contents are little-endian only on a
            // little-endian host, unlike i32 and u16, which shift the bytes out.
            std::memcpy(raw, &f, 4);
            v.insert(v.end(), raw, raw + 4);
        }
        return *this;
    }
    // Counts up from start like floats, low byte first. With 36 cells from 500 the last value is
    // 535. The cast makes the count wrap at 65536.
    Bytes& u16(size_t count, uint16_t start) {
        for (size_t i = 0; i < count; ++i) {
            uint16_t s = uint16_t(start + i);
            v.push_back(uint8_t(s));
            v.push_back(uint8_t(s >> 8));
        }
        return *this;
    }
    // One byte per cell, counting up from start and wrapping at 256.
    Bytes& u8(size_t count, uint8_t start) {
        for (size_t i = 0; i < count; ++i)
            v.push_back(uint8_t(start + i));
        return *this;
    }
    // Only for the sections with 4-byte cells. F and L hold 2-byte and 1-byte cells, so their
    // files are built with byte() followed by u16() or u8().
    Bytes& section(char marker, size_t count, float start) {
        return byte(uint8_t(marker)).floats(count, start);
    }
};

// ---------------------------------------------------------------- writer

TEST(DataFileWriter, LayoutOfFluvialAndRiverResults) {
    struct Case {
        const char* name;
        bool rivers;
        size_t size;
        std::string markers;
    };
    // The file is an 8-byte header, one marker per section and one end byte around the cells.
    // Fluvial: 8 + 6 + 1 = 15 bytes, and 4 + 4 + 2 + 4 + 4 + 1 = 19 bytes for each of the 64 x 64
    // = 4096 cells. The river file adds the section w: one more marker and 4 more bytes per cell,
    // so 16 and 23.
    const Case cases[] = {
        {"fluvial", false, 15 + 19 * 4096, "HSFDWL"},
        {"river", true, 16 + 23 * 4096, "HSFDWwL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("result.erd");
        // Something must already stand at the path, so that the size and the folder listing below
        // show it was replaced and not added to.
        writeFile(path, "an older file");
        TestOwner owner(64);
        fillDistinct(*owner.layer, c.rivers);
        owner.rivers = c.rivers;

        trMessageCapture capture;
        EXPECT_TRUE(writeErosionData(owner, path));
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{writingLine(path), done}));
        // A write that succeeds leaves one change on the owner, which names the file just written.
        // The failing writes further down expect none.
        EXPECT_EQ(owner.changes, std::vector<std::string>{"read_now=" + path});
        EXPECT_EQ(dir.entries(), std::set<std::string>{"result.erd"}); // no temporary left

        const std::vector<uint8_t> file = readFile(path);
        // An ASSERT, because the iterators and the back() below need a file that is long enough.
        ASSERT_EQ(file.size(), c.size);
        // Version 2, then the resolution 64 = 0x40, both as 4-byte integers, then the first
        // marker, H = 0x48.
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 9),
                  (std::vector<uint8_t>{0x02, 0, 0, 0, 0x40, 0, 0, 0, 0x48}));
        EXPECT_EQ(file.back(), 0);

        // Walk the sections: each marker, then the grid's cells as held in memory.
        const LandscapeLayer& layer = *owner.layer;
        // Gives the address and byte count of the grid behind a marker. The default branch stands
        // for L, whose cells take one byte, so a new marker needs its own case or it would be
        // compared with the streamline.
        auto cellsOf = [&](char marker) -> std::pair<const void*, size_t> {
            switch (marker) {
            case 'H':
                return {layer.height.data(), 4 * 4096};
            case 'S':
                return {layer.sourceHeight->data(), 4 * 4096};
            case 'F':
                return {layer.flow.data(), 2 * 4096};
            case 'D':
                return {layer.deposition.data(), 4 * 4096};
            case 'W':
                return {layer.wear.data(), 4 * 4096};
            case 'w':
                return {layer.waterSurface->data(), 4 * 4096};
            default:
                return {layer.streamline->data(), 4096};
            }
        };
        // The sections begin after the two header integers.
        size_t at = 8;
        for (char marker : c.markers) {
            SCOPED_TRACE(std::string("section ") + marker);
            ASSERT_LT(at, file.size());
            EXPECT_EQ(file[at], uint8_t(marker));
            auto [cells, bytes] = cellsOf(marker);
            // Keeps the memcmp below inside the file when a section is shorter than its grid.
            ASSERT_LE(at + 1 + bytes, file.size());
            EXPECT_EQ(std::memcmp(file.data() + at + 1, cells, bytes), 0);
            at += 1 + bytes;
        }
        // After the last section exactly one byte is left, the end byte checked above.
        EXPECT_EQ(at, file.size() - 1);
    }
}

// Writing through a link must change the file behind it. A writer that renamed its temporary file
// over the link itself would leave a regular file in the link's place and the old contents in
// real.erd.
TEST(DataFileWriter, ReplacesTheFileALinkPointsAt) {
    TempDir dir;
    const std::string real = dir.file("real.erd");
    const std::string link = dir.file("link.erd");
    writeFile(real, "old");
    testing::fs::create_symlink(real, link);
    TestOwner owner(4);
    trMessageCapture capture;
    EXPECT_TRUE(writeErosionData(owner, link));
    EXPECT_TRUE(testing::fs::is_symlink(link));
    // At resolution 4 there are 16 cells, so the target has to grow to 15 + 19 * 16 = 319 bytes.
    EXPECT_EQ(readFile(real).size(), 15u + 19u * 16u);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"link.erd", "real.erd"}));
}

// The writer does not create folders. The failure shows in the return value alone: not even the
// writing line is logged, and the owner gets no change.
TEST(DataFileWriter, FolderThatDoesNotExistWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("missing/result.erd");
    TestOwner owner(4);
    trMessageCapture capture;
    EXPECT_FALSE(writeErosionData(owner, path));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(owner.changes.empty());
    EXPECT_FALSE(testing::fs::exists(dir.path / "missing"));
}

// Only a regular file is written: a device or a pipe is refused at once, as
// a file that cannot be opened, with the reason for the caller.
TEST(DataFileWriter, DeviceOrPipeIsRefused) {
    TempDir dir;
    const std::string pipe = dir.file("pipe.erd");
    // Nothing reads from this pipe, so a plain blocking open for writing would wait for ever. The
    // test therefore also hangs if the writer opens the path before it looks at the file type.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/full"), pipe}) {
        SCOPED_TRACE(path);
        // /dev/full is not present on every system. The pipe was made above, so at least that case
        // runs.
        if (!testing::fs::exists(path))
            continue;
        TestOwner owner(64);
        trMessageCapture capture;
        std::string reason;
        EXPECT_FALSE(writeErosionData(owner, path, &reason));
        // The first text belongs to /dev/full and the second to the pipe. The text that came
        // instead is printed on a mismatch.
        EXPECT_TRUE(reason == "is a device, not a file" || reason == "is a named pipe, not a file")
            << reason;
        // The refusal comes before the writing line is logged, as with a missing folder.
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_TRUE(owner.changes.empty());
    }
}

// A write that runs out of room half way keeps the previous file whole and
// leaves no partial file beside it.
TEST(DataFileWriter, FailedBlockKeepsThePreviousFile) {
    TempDir dir;
    const std::string path = dir.file("result.erd");
    writeFile(path, "previous");
    auto check = [&] {
        // Without this the signal sent for passing the file size limit would end the process.
        // Ignored, it lets the write call fail with an error that the writer can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit falls inside the second section: the header and the section H take 8 + 1 +
        // 16384 = 16393 bytes, so the failure comes after a good part of the file is out. Soft and
        // hard limit are both lowered, which an ordinary process cannot undo, hence the child
        // process.
        const rlimit limit{20000, 20000}; // bytes; the file needs 77839
        setrlimit(RLIMIT_FSIZE, &limit);
        TestOwner owner(64);
        trMessageCapture capture;
        const bool written = writeErosionData(owner, path);
        // Here the writing line has been logged before the failure, so the error line follows it.
        // The old text and the lone folder entry show that neither the target nor a temporary file
        // keeps part of the new data.
        const bool ok =
            !written &&
            capture.lines() == std::vector<std::string>{writingLine(path), writingError} &&
            owner.changes.empty() && testing::readText(path) == "previous" &&
            dir.entries() == std::set<std::string>{"result.erd"};
        // The check hands back only a bool, so the captured log is printed here to show what went
        // wrong.
        if (!ok)
            for (const std::string& line : capture.lines())
                std::fprintf(stderr, "%s\n", line.c_str());
        return ok;
    };
    VANTREL_EXPECT_IN_CHILD(check);
}

// ---------------------------------------------------------------- reader

TEST(DataFileReader, RoundTripGivesTheSameGrids) {
    for (bool rivers : {false, true}) {
        SCOPED_TRACE(rivers ? "river" : "fluvial");
        TempDir dir;
        const std::string path = dir.file("round.erd");
        TestOwner writer(64);
        fillDistinct(*writer.layer, rivers);
        writer.rivers = rivers;
        {
            // In a scope of its own, so that the writer's lines are captured apart from those of
            // the read below.
            trMessageCapture quiet;
            ASSERT_TRUE(writeErosionData(writer, path));
        }

        // A resolution other than the file's, so the read has to replace the layer and not just
        // fill it.
        TestOwner reader(8);
        reader.rivers = true; // a river result before the read
        ErosionDataReport report;
        trMessageCapture capture;
        EXPECT_TRUE(readErosionData(reader, path, &report));
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{readingLine(path), done}));

        // The river file sets the mode through a recorded change even though the reader is already
        // in river mode. The fluvial file clears reader.rivers, checked below, without a change in
        // this list.
        std::vector<std::string> changes{"heightmap_resolution=64"};
        if (rivers)
            changes.push_back("rivers_mode=1");
        EXPECT_EQ(reader.changes, changes);
        EXPECT_EQ(report.version, 2);
        EXPECT_EQ(report.resolution, 64);
        EXPECT_EQ(std::string(report.sections.begin(), report.sections.end()),
                  rivers ? "HSFDWwL" : "HSFDWL");

        const Erosion& e = reader.erosion;
        ASSERT_TRUE(reader.layer);
        const LandscapeLayer& got = *reader.layer;
        const LandscapeLayer& want = *writer.layer;
        // The erosion state keeps a plain pointer to the owner's layer. It must follow when the
        // layer is replaced, or it would point at the old one.
        EXPECT_EQ(e.layer, &got);
        EXPECT_EQ(e.resolution, 64);
        EXPECT_EQ(got.resolution, 64);
        EXPECT_EQ(got.level, 0);
        // The terrain is 1000 units wide whatever the resolution, so a cell here is 1000 / 64 =
        // 15.625.
        EXPECT_EQ(got.cellSize, float(1000.0 / 64.0));
        EXPECT_TRUE(sameCells(got.height, want.height));
        EXPECT_TRUE(sameCells(*got.sourceHeight, *want.sourceHeight));
        EXPECT_TRUE(sameCells(got.flow, want.flow));
        EXPECT_TRUE(sameCells(got.deposition, want.deposition));
        EXPECT_TRUE(sameCells(got.wear, want.wear));
        EXPECT_TRUE(sameCells(*got.streamline, *want.streamline));
        EXPECT_EQ(got.waterSurface != nullptr, rivers);
        // The EXPECT above does not stop the test, so the pointer is checked again before it is
        // followed.
        if (rivers && got.waterSurface) {
            EXPECT_TRUE(sameCells(*got.waterSurface, *want.waterSurface));
        }
        // The loose layer is not among the sections of the file, so it has to come out as 0 after
        // a read.
        EXPECT_EQ(*std::max_element(got.looseLayer.data(), got.looseLayer.data() + 4096), 0.0f);
        EXPECT_EQ(reader.rivers, rivers);
        // A completed read counts as a finished result: it is valid, and neither sampling nor
        // erosion is due any more.
        EXPECT_TRUE(e.resultsValid);
        EXPECT_FALSE(e.needsSampling);
        EXPECT_FALSE(e.needsErosion);
    }
}

// One file per way a read can end. The owner starts at N = 8 with the flags
// of a fresh node (sampling and erosion due, no valid result), so a failed
// read that leaves them shows.
TEST(DataFileReader, TableOfOutcomes) {
    constexpr size_t c6 = 36; // cells at N = 6
    // What stands at the path: a file with the case's bytes, nothing, or a folder.
    enum Kind { File, Missing, Folder };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<uint8_t> bytes;
        std::vector<std::string> lines; // after the reading line
        int32_t resolution;             // 0: the old layer is untouched
        // Both the value readErosionData returns and the state of the flags: resultsValid equals
        // it, the two due flags are its opposite.
        bool completes;
        // Looks at single cells of the new layer. It may be empty, and it is not called when
        // resolution is 0.
        std::function<void(const LandscapeLayer&)> check;
    };
    auto v2 = [](int32_t n) { return Bytes().i32(2).i32(n); };
    auto v1 = [](int32_t n) { return Bytes().i32(1).i32(n); };
    // A version 1 file up to the point where the marker of D is due. The sections start at 1, 100
    // and 500, so cell i holds 1 + i, 100 + i and 500 + i.
    auto v1FirstThree = [&] {
        return v1(6).section('H', c6, 1).section('S', c6, 100).byte('F').u16(c6, 500);
    };
    // The sections of a file at N = 6 as the writer lays them out, each by its
    // marker, to be put together in any order.
    auto sections = [&](Bytes b, const std::string& markers) {
        // Cell i is x + 6 * y, up to 35. H starts at 0.5 and ends at 35.5, F runs from 500 to 535,
        // L from 10 to 45, and the other sections from 1000 to 1035. A section read into the wrong
        // grid therefore shows in the last cell.
        for (char m : markers) {
            if (m == 'F')
                b.byte('F').u16(c6, 500);
            else if (m == 'L')
                b.byte('L').u8(c6, 10);
            else
                b.section(m, c6, m == 'H' ? 0.5f : 1000.0f);
        }
        return b;
    };
    // The cases fall in two groups. Those with resolution 6 got as far as a new layer, and what
    // was read before an error stays in it. Those with resolution 0 are refused from the header,
    // the first marker and the file size. For example, the word 8194 is neither 1 nor 2, so it is
    // taken as the resolution of an unversioned file, whose heights would need 8194 * 8194 * 4
    // bytes, far more than the file has.
    const std::vector<Case> cases = {
        {"sections in another order",
         File,
         sections(v2(6), "LHWFDS").byte(0).v,
         {done},
         6,
         true,
         [](const LandscapeLayer& l) {
             EXPECT_EQ(l.height.get(5, 5), 35.5f);
             // Cell (1, 2) is number 1 + 6 * 2 = 13, and L starts at 10.
             EXPECT_EQ(l.streamline->get(1, 2), 23);
             EXPECT_EQ(l.sourceHeight->get(5, 5), 1035.0f);
             EXPECT_EQ(l.flow.get(5, 5), 535);
             EXPECT_FALSE(l.waterSurface);
         }},
        {"the streamline and the heights alone: the other grids stay 0",
         File,
         sections(v2(6), "LH").byte(0).v,
         {done},
         6,
         true,
         [](const LandscapeLayer& l) {
             EXPECT_EQ(l.height.get(5, 5), 35.5f);
             EXPECT_EQ(l.streamline->get(5, 5), 45);
             // The list needs one element type, hence the cast for the pointer taken out of
             // sourceHeight.
             for (const Grid* g :
                  {static_cast<const Grid*>(l.sourceHeight.get()), &l.deposition, &l.wear})
                 EXPECT_EQ(*std::max_element(g->data(), g->data() + c6), 0.0f);
             // Apart from the loop above because the flow cells are 16-bit integers, not floats.
             EXPECT_EQ(*std::max_element(l.flow.data(), l.flow.data() + c6), 0);
         }},
        {"a repeated section: the last one wins",
         File,
         sections(v2(6), "HSFDWL").section('H', c6, 200).byte(0).v,
         {done},
         6,
         true,
         [](const LandscapeLayer& l) {
             // The first H would have left 0.5 here and 35.5 in the last cell. The second one
             // starts at 200.
             EXPECT_EQ(l.height.get(0, 0), 200.0f);
             EXPECT_EQ(l.height.get(5, 5), 235.0f);
             EXPECT_EQ(l.wear.get(5, 5), 1035.0f);
         }},
        {"missing end byte",
         File,
         sections(v2(6).section('H', c6, 1), "SFDWL").v,
         {corrupted},
         6,
         false,
         [](const LandscapeLayer& l) {
             // The grids were filled before the end byte was missed, and they are kept although
             // the read reports failure.
             EXPECT_EQ(l.height.get(5, 5), 36.0f);
             EXPECT_EQ(l.streamline->get(5, 5), 45);
         }},
        {"unknown marker",
         File,
         sections(v2(6).section('H', c6, 1).byte('Q'), "SFDWL").byte(0).v,
         {corrupted},
         6,
         false,
         [](const LandscapeLayer& l) {
             EXPECT_EQ(l.height.get(5, 5), 36.0f);
             // Reading stops at the unknown marker: H before it is kept, and S after it is not
             // read, although its bytes are intact.
             EXPECT_EQ(l.sourceHeight->get(5, 5), 0.0f);
         }},
        {"version 2 block cut short",
         File,
         v2(6).byte('H').floats(25, 0).v,
         {unexpectedEnd},
         6,
         false,
         [](const LandscapeLayer& l) { EXPECT_EQ(l.height.get(0, 4), 24.0f); }},
        {"water surface cut short",
         File,
         sections(v2(6), "HSFDWL").byte('w').floats(c6 / 2, 0).v,
         {unexpectedEnd},
         6,
         false,
         nullptr},
        {"version 1 complete",
         File,
         v1FirstThree().section('D', c6, 7).section('W', c6, 9).byte('L').u8(c6, 3).v,
         {},
         6,
         true,
         [](const LandscapeLayer& l) {
             // Version 1 has the same markers but no end byte, and it completes without a closing
             // log line. W starts at 9, so its second cell is 10.
             EXPECT_EQ(l.wear.get(1, 0), 10.0f);
             EXPECT_EQ(l.streamline->get(5, 5), 38);
         }},
        {"version 1 wrong marker before D",
         File,
         v1FirstThree().section('X', c6, 7).section('W', c6, 9).byte('L').u8(c6, 3).v,
         {corrupted},
         6,
         false,
         [](const LandscapeLayer& l) {
             // Cell (2, 1) is number 8, so the three sections before the wrong marker give 1 + 8,
             // 100 + 8 and 500 + 8. The deposition stays 0 because the cells behind X are not
             // taken over.
             EXPECT_EQ(l.height.get(2, 1), 9.0f);
             EXPECT_EQ(l.sourceHeight->get(2, 1), 108.0f);
             EXPECT_EQ(l.flow.get(2, 1), 508);
             EXPECT_EQ(l.deposition.get(2, 1), 0.0f);
         }},
        {"version 1 cut right at the wrong marker",
         File,
         v1FirstThree().byte('X').v,
         {corrupted},
         6,
         false,
         [](const LandscapeLayer& l) { EXPECT_EQ(l.flow.get(5, 5), 535); }},
        {"version 1 cut inside a block",
         File,
         v1(6).section('H', c6, 1).section('S', c6 / 2, 1).v,
         {unexpectedEnd},
         6,
         false,
         [](const LandscapeLayer& l) { EXPECT_EQ(l.height.get(5, 5), 36.0f); }},
        {"version 1 with more after its last section",
         File,
         sections(v1(6), "HSFDWL").byte(0).v,
         {},
         6,
         true,
         nullptr},
        {"unversioned 6 of exactly its size",
         File,
         Bytes().i32(6).floats(c6, 1).floats(c6, 100).u16(c6, 7).floats(c6, 50).floats(c6, 9).v,
         {},
         6,
         true,
         [](const LandscapeLayer& l) {
             // An unversioned file holds the resolution and then the bare cells of H, S, F, D and
             // W in that order, with no markers. It has no streamline, so that grid stays 0.
             EXPECT_EQ(l.height.get(5, 5), 36.0f);
             EXPECT_EQ(l.sourceHeight->get(0, 0), 100.0f);
             EXPECT_EQ(l.flow.get(1, 0), 8);
             EXPECT_EQ(l.deposition.get(0, 1), 56.0f);
             EXPECT_EQ(l.wear.get(5, 5), 44.0f);
             EXPECT_EQ(l.streamline->get(0, 0), 0);
         }},
        {"unversioned 6 with its heights and half its source heights",
         File,
         Bytes().i32(6).floats(c6, 1).floats(c6 / 2, 100).v,
         {},
         6,
         true,
         [](const LandscapeLayer& l) {
             EXPECT_EQ(l.height.get(5, 5), 36.0f);
             // Half a grid is 18 cells. Number 17, at (5, 2), is the last one in the file, 100 +
             // 17, and number 18, at (0, 3), stays 0. For an unversioned file this still counts as
             // complete, since its heights are whole.
             EXPECT_EQ(l.sourceHeight->get(5, 2), 117.0f);
             EXPECT_EQ(l.sourceHeight->get(0, 3), 0.0f);
             EXPECT_EQ(l.wear.get(5, 5), 0.0f);
         }},
        {"unversioned 6 with more after its cells",
         File,
         Bytes().i32(6).floats(c6 * 4, 1).u16(c6, 7).byte(0).v,
         {},
         6,
         true,
         nullptr},
        // Files too short to fill one grid of their N: refused before a layer
        // is made, with the message their read would end with.
        {"unversioned 6 one byte short of its heights",
         File,
         Bytes().i32(6).floats(c6 - 1, 1).u8(3, 0).v,
         {unexpectedEnd},
         0,
         false,
         nullptr},
        {"version word 2 with a flipped bit",
         File,
         sections(Bytes().i32(8194).i32(6), "HSFDWL").byte(0).v,
         {unexpectedEnd},
         0,
         false,
         nullptr},
        {"the lone end byte", File, v2(6).byte(0).v, {unexpectedEnd}, 0, false, nullptr},
        {"header alone", File, v2(6).v, {corrupted}, 0, false, nullptr},
        {"the streamline alone without the end byte",
         File,
         v2(6).byte('L').u8(c6, 1).v,
         {corrupted},
         0,
         false,
         nullptr},
        {"an unknown marker first",
         File,
         v2(6).byte('Q').u8(c6, 0).v,
         {corrupted},
         0,
         false,
         nullptr},
        {"header claims more than the file holds",
         File,
         v2(4096).section('H', 1000, 1).byte(0).v,
         {unexpectedEnd},
         0,
         false,
         nullptr},
        {"version 1 claims more than the file holds",
         File,
         v1(64).section('H', c6, 1).v,
         {unexpectedEnd},
         0,
         false,
         nullptr},
        {"version 1 with a wrong first marker",
         File,
         v1(64).section('S', c6, 1).v,
         {corrupted},
         0,
         false,
         nullptr},
        {"resolution 0", File, v2(0).byte(0).v, {corrupted}, 0, false, nullptr},
        {"resolution -5", File, v1(-5).section('H', c6, 1).v, {corrupted}, 0, false, nullptr},
        {"resolution 70000", File, v2(70000).section('H', c6, 1).v, {corrupted}, 0, false, nullptr},
        {"unversioned resolution 70000",
         File,
         Bytes().i32(70000).floats(c6, 1).v,
         {corrupted},
         0,
         false,
         nullptr},
        {"cut inside the header",
         File,
         Bytes().i32(2).byte(6).v,
         {unexpectedEnd},
         0,
         false,
         nullptr},
        {"empty file", File, {}, {unexpectedEnd}, 0, false, nullptr},
        {"not found", Missing, {}, {}, 0, false, nullptr},
        {"a folder", Folder, {}, {readError}, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("data.erd");
        // The reading line comes first in every case, even when nothing stands at the path.
        std::vector<std::string> expected{readingLine(path)};
        if (c.kind == File)
            writeFile(path, c.bytes);
        else if (c.kind == Folder)
            testing::fs::create_directory(path);
        else
            expected.push_back("Vantrel: ...file \"" + path + "\" not found");
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());

        TestOwner owner(8);
        // A value to recognise the old layer by: a refused file has to leave both the layer object
        // and its cells as they were.
        owner.layer->height.set(0, 0, 77.0f);
        const LandscapeLayer* before = owner.layer.get();
        trMessageCapture capture;
        EXPECT_EQ(readErosionData(owner, path), c.completes);
        EXPECT_EQ(capture.lines(), expected);
        EXPECT_TRUE(capture.messages().size() == capture.lines().size()); // no info message

        const Erosion& e = owner.erosion;
        EXPECT_EQ(e.resultsValid, c.completes);
        EXPECT_EQ(e.needsSampling, !c.completes);
        EXPECT_EQ(e.needsErosion, !c.completes);
        // After a failure too the owner must have a layer, and the lines below follow the pointer.
        ASSERT_TRUE(owner.layer);
        EXPECT_EQ(e.layer, owner.layer.get());
        // The file was refused before a layer was made, so the owner has to look as if nothing had
        // been read.
        if (c.resolution == 0) {
            EXPECT_EQ(owner.layer.get(), before);
            EXPECT_EQ(owner.layer->height.get(0, 0), 77.0f);
            EXPECT_EQ(e.resolution, 8);
            EXPECT_TRUE(owner.changes.empty());
        } else {
            // The new layer stays in place even when the read failed later on. Only the flags
            // checked above tell such a half-filled layer from a complete one.
            EXPECT_EQ(e.resolution, c.resolution);
            EXPECT_EQ(owner.layer->resolution, c.resolution);
            EXPECT_EQ(owner.layer->cellSize, float(1000.0 / double(c.resolution)));
            EXPECT_TRUE(owner.layer->sourceHeight && owner.layer->streamline);
            // The new resolution is recorded once, also for a read that goes on to fail.
            EXPECT_EQ(owner.changes, std::vector<std::string>{"heightmap_resolution=" +
                                                              std::to_string(c.resolution)});
            // Calling an empty std::function would throw.
            if (c.check)
                c.check(*owner.layer);
        }
    }
}

TEST(DataFileReader, FileWithoutWaterAfterARiverResult) {
    TempDir dir;
    const std::string path = dir.file("fluvial.erd");
    writeFile(path, Bytes()
                        .i32(2)
                        .i32(6)
                        .section('H', 36, 1)
                        .section('S', 36, 1)
                        .byte('F')
                        .u16(36, 1)
                        .section('D', 36, 1)
                        .section('W', 36, 1)
                        .byte('L')
                        .u8(36, 1)
                        .byte(0)
                        .v);
    // The owner already has the file's resolution, so the water surface cannot disappear merely
    // because the grid size changes.
    TestOwner owner(6);
    owner.rivers = true;
    owner.layer->ensureWaterSurface();
    trMessageCapture capture;
    EXPECT_TRUE(readErosionData(owner, path));
    // The file has no section w, so the read must end river mode and drop the grid that was made
    // above.
    EXPECT_FALSE(owner.rivers);
    EXPECT_FALSE(owner.layer->waterSurface);
}

// A layer that cannot be had falls back to 1024. The address space is
// limited in a child process, which the sanitizers' shadow memory forbids.
TEST(DataFileReader, NotEnoughRamFallsBackTo1024) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#else
    constexpr int32_t n = 2048; // a layer of about 113 MB
    TempDir dir;
    const std::string path = dir.file("large.erd");
    // A file of the full size, its sections a hole: the layer is made before
    // any of them is read.
    writeFile(path, Bytes().i32(2).i32(n).v);
    // Growing the file fills it with zeros. The size has to be that of a whole fluvial file, 15 +
    // 19 * 2048 * 2048 bytes, or the reader would refuse it before trying to make the layer.
    testing::fs::resize_file(path, 15 + 19 * uint64_t(n) * n);
    auto check = [&] {
        // Made before the limit is set, so that the owner's own small layer is not what fails.
        TestOwner owner(8);
        // 64 MB is too little for the layer at 2048, while one at 1024 has a quarter of the cells,
        // about 28 MB, and fits.
        testing::limitAddressSpace(uint64_t(64) << 20);
        trMessageCapture capture;
        const bool read = readErosionData(owner, path);
        const auto messages = capture.messages();
        // Two changes are expected, first the file's resolution and then the fallback, and the
        // read returns false. The layer at 1024 replaces the old one and the erosion state points
        // at it, but there is no valid result and erosion is still due.
        bool ok = !read && messages.size() == 2 && messages[0].text == readingLine(path) &&
                  messages[1].kind == trMessageKind::Information &&
                  messages[1].text == "Not enough RAM!" &&
                  owner.changes == std::vector<std::string>{"heightmap_resolution=2048",
                                                            "heightmap_resolution=1024"} &&
                  owner.erosion.resolution == 1024 && owner.layer &&
                  owner.erosion.layer == owner.layer.get() && owner.layer->resolution == 1024 &&
                  owner.layer->cellSize == float(1000.0 / 1024.0) && !owner.erosion.resultsValid &&
                  owner.erosion.needsErosion;
        if (!ok)
            for (const auto& m : messages)
                std::fprintf(stderr, "%s\n", m.text.c_str());
        return ok;
    };
    VANTREL_EXPECT_IN_CHILD(check);
#endif
}

// The peak of the process's resident memory since the last reset, in bytes
// (0 when it cannot be read).
uint64_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kib = 0;
    // Goes through the file word by word. The number after the key is in units of 1024 bytes,
    // hence the shift by 10. If that number cannot be read, the stream fails, the loop ends and 0
    // is returned.
    while (status >> key)
        if (key == "VmHWM:" && status >> kib)
            return kib << 10;
    return 0;
}

// A few bytes that claim the largest resolution make no layer of some 8 GB:
// the peak memory of the read stays small. A reader that tried would, with
// the address space limited, report "Not enough RAM!" instead.
TEST(DataFileReader, FilesClaimingAHugeResolutionAllocateLittle) {
    // At this resolution the heights alone would take 16384 * 16384 * 4 bytes = 1 GB, and even the
    // streamline, the smallest grid, 256 MB.
    constexpr int32_t n = 16384;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    const Case cases[] = {
        {"4 bytes, unversioned", Bytes().i32(n).v, unexpectedEnd},
        {"9 bytes, version 2 with its end byte", Bytes().i32(2).i32(n).byte(0).v, unexpectedEnd},
        {"9 bytes, version 2 with a marker", Bytes().i32(2).i32(n).byte('L').v, unexpectedEnd},
        {"9 bytes, version 1", Bytes().i32(1).i32(n).byte('H').v, unexpectedEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("bomb.erd");
        writeFile(path, c.bytes);
        auto check = [&] {
            TestOwner owner(8);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // Less than the heights would need, so an attempt to make the layer fails quickly
            // instead of using up the machine's memory.
            testing::limitAddressSpace(uint64_t(256) << 20);
#endif
            trMessageCapture capture;
            // Writing 5 resets the peak to the memory in use now.
            std::ofstream("/proc/self/clear_refs") << "5";
            // Read after the reset, so memory that was in use earlier and then given back does not
            // hide growth during the read.
            const uint64_t before = peakResident();
            const bool read = readErosionData(owner, path);
            // Unsigned: should the second reading fail and give 0, the difference wraps to a huge
            // number and the check fails.
            const uint64_t grown = peakResident() - before;
            // A peak of 0 means that it could not be read, which must not pass as no growth. The
            // limit of 8 MB leaves room for small buffers but not for a grid of the claimed size.
            const bool ok =
                before > 0 && grown < (uint64_t(8) << 20) && !read &&
                capture.lines() == std::vector<std::string>{readingLine(path), c.line} &&
                capture.messages().size() == 2 && owner.changes.empty() &&
                owner.layer->resolution == 8;
            if (!ok) {
                std::fprintf(stderr, "peak %llu bytes, grown by %llu\n", (unsigned long long)before,
                             (unsigned long long)grown);
                for (const auto& m : capture.messages())
                    std::fprintf(stderr, "%s\n", m.text.c_str());
            }
            return ok;
        };
        VANTREL_EXPECT_IN_CHILD(check);
    }
}

} // namespace
} // namespace vantrel
