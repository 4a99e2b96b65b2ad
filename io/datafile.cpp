// The erosion data file: the grids of the full-resolution layer as they lie in
// memory, each behind a one-byte marker, after a small header. The loose
// layer, scratch and the other working grids are not kept: a file restores
// the eroded surface and its maps, not a run in progress.
//
// Layout of version 2 (written): int32 version, int32 N, sections of one
// marker byte and N x N cells, end byte 0. Version 1 has the sections H S F D
// W L in fixed order and no end byte; the unversioned layout starts with N and
// holds the raw cells of height, source height, flow, deposition and wear.
#include "io/datafile.h"

#include "engine/messages.h"
#include "io/output_set.h"
#include "io/replacing_file.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

static_assert(std::endian::native == std::endian::little,
              "the data file holds the grids' in-memory image, which is little-endian");

namespace {

// The largest resolution the node offers; anything else in a header is a
// damaged file, not a layer to allocate.
constexpr int32_t largestResolution = 16384;
constexpr int32_t fallbackResolution = 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<FILE, FileCloser>;

bool readBlock(void* destination, size_t byteCount, FILE* file) {
    if (std::fread(destination, 1, byteCount, file) == byteCount)
        return true;
    if (std::feof(file))
        logOutput("Vantrel: ...unexpected end of file!");
    else
        logOutput("Vantrel: ...file read error!");
    return false;
}

bool readMarkedSection(char marker, void* destination, size_t byteCount, FILE* file) {
    if (std::fgetc(file) != int(uint8_t(marker))) {
        logOutput("Vantrel: ...file is corrupted!");
        return false;
    }
    return readBlock(destination, byteCount, file);
}

bool readInt32(int32_t& value, FILE* file) {
    return readBlock(&value, sizeof value, file);
}

// Replaces the owner's full-resolution layer by an empty one of resolution n.
// When it cannot be had, shows "Not enough RAM!", falls back to 1024 and
// returns false.
bool rebuildLayer(ErosionDataOwner& owner, int32_t n) {
    Erosion& erosion = owner.erosionState();
    owner.setHeightmapResolution(n);
    erosion.resolution = n;
    owner.setRiversResult(false);
    std::unique_ptr<LandscapeLayer>& full = owner.fullResolutionLayer();
    // The old layer goes first: both may not fit at once.
    erosion.layer = nullptr;
    full.reset();
    bool allocated = true;
    try {
        full = std::make_unique<LandscapeLayer>(0, n);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        logInformation("Not enough RAM!");
        n = fallbackResolution;
        owner.setHeightmapResolution(n);
        erosion.resolution = n;
        full = std::make_unique<LandscapeLayer>(0, n);
    }
    full->cellSize = float(erosion.heightmapSize / double(n));
    erosion.layer = full.get();
    return allocated;
}

void finishRead(Erosion& erosion) {
    erosion.resultsValid = true;
    erosion.needsSampling = false;
    erosion.needsErosion = false;
    erosion.computeMapScales(nullptr);
}

size_t cells(const LandscapeLayer& layer) {
    return size_t(layer.resolution) * size_t(layer.resolution);
}

bool readVersion1(ErosionDataOwner& owner, InputFile file, ErosionDataReport* report) {
    LandscapeLayer& layer = *owner.fullResolutionLayer();
    const size_t n2 = cells(layer);
    struct Section {
        char marker;
        void* cells;
        size_t bytes;
    };
    const Section sections[] = {
        {'H', layer.height.data(), 4 * n2}, {'S', layer.sourceHeight->data(), 4 * n2},
        {'F', layer.flow.data(), 2 * n2},   {'D', layer.deposition.data(), 4 * n2},
        {'W', layer.wear.data(), 4 * n2},   {'L', layer.streamline->data(), n2},
    };
    for (const Section& section : sections) {
        if (!readMarkedSection(section.marker, section.cells, section.bytes, file.get()))
            return false;
        if (report)
            report->sections.push_back(section.marker);
    }
    file.reset();
    finishRead(owner.erosionState());
    return true;
}

// The sections every version-2 file holds, whatever its kind; "w" comes on
// top of them in a river result.
constexpr char everyFileHas[] = "HSFDWL";

// Bit of a section marker in a set of markers seen; 0 for a byte that is no
// marker.
unsigned markerBit(uint8_t marker) {
    static constexpr char markers[] = "HSFDWLw";
    for (unsigned i = 0; markers[i]; ++i)
        if (uint8_t(markers[i]) == marker)
            return 1u << i;
    return 0;
}

bool readVersion2(ErosionDataOwner& owner, InputFile file, ErosionDataReport* report) {
    LandscapeLayer& layer = *owner.fullResolutionLayer();
    const size_t n2 = cells(layer);
    unsigned required = 0;
    for (const char* m = everyFileHas; *m; ++m)
        required |= markerBit(uint8_t(*m));
    // A marker that comes twice, or a section that never comes, is a damaged
    // file: a flipped bit would otherwise read one grid into another.
    unsigned seen = 0;
    for (;;) {
        // End of file reads as 0xFF, which is no marker: a file without its end
        // byte is damaged.
        const uint8_t marker = uint8_t(std::fgetc(file.get()));
        const unsigned bit = markerBit(marker);
        if ((seen & bit) != 0 || (marker == 0 && (seen & required) != required)) {
            logOutput("Vantrel: ...file is corrupted!");
            return false;
        }
        seen |= bit;
        bool read = true;
        switch (marker) {
        case 0:
            file.reset();
            // A river result only once the whole file is known to be sound:
            // a damaged one does not switch the node to river mode.
            if (seen & markerBit('w')) {
                owner.setRiversResult(true);
                owner.setRiversMode(true);
            }
            logOutput("Vantrel: ...done");
            finishRead(owner.erosionState());
            return true;
        case 'H':
            read = readBlock(layer.height.data(), 4 * n2, file.get());
            break;
        case 'S':
            read = readBlock(layer.sourceHeight->data(), 4 * n2, file.get());
            break;
        case 'F':
            read = readBlock(layer.flow.data(), 2 * n2, file.get());
            break;
        case 'D':
            read = readBlock(layer.deposition.data(), 4 * n2, file.get());
            break;
        case 'W':
            read = readBlock(layer.wear.data(), 4 * n2, file.get());
            break;
        case 'L':
            read = readBlock(layer.streamline->data(), n2, file.get());
            break;
        case 'w':
            read = readBlock(layer.ensureWaterSurface().data(), 4 * n2, file.get());
            break;
        default:
            logOutput("Vantrel: ...file is corrupted!");
            return false;
        }
        if (!read)
            return false;
        if (report)
            report->sections.push_back(char(marker));
    }
}

bool readUnversioned(ErosionDataOwner& owner, InputFile file) {
    LandscapeLayer& layer = *owner.fullResolutionLayer();
    const size_t n2 = cells(layer);
    // The size matched the layout before the layer was made; a block that
    // comes short now is a file that changed under the reader.
    const bool read = readBlock(layer.height.data(), 4 * n2, file.get()) &&
                      readBlock(layer.sourceHeight->data(), 4 * n2, file.get()) &&
                      readBlock(layer.flow.data(), 2 * n2, file.get()) &&
                      readBlock(layer.deposition.data(), 4 * n2, file.get()) &&
                      readBlock(layer.wear.data(), 4 * n2, file.get());
    if (!read)
        return false;
    file.reset();
    finishRead(owner.erosionState());
    return true;
}

// Opens path for reading if it is a regular file; a pipe or a device could
// block the reader or never end. Sets notFound when it cannot be opened.
InputFile openInput(const std::string& path, bool& notFound, off_t& size) {
    notFound = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        notFound = true;
        return nullptr;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    size = info.st_size;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return InputFile(file);
}

} // namespace

bool writeErosionData(ErosionDataOwner& owner, const std::string& path, std::string* reason,
                      const std::string& shownPath, const std::atomic<bool>* cancel) {
    const std::string& shown = shownPath.empty() ? path : shownPath;
    ReplacingFile out(path);
    if (!out.open(reason))
        return false;
    logOutput("Vantrel: writing erosion data to %s...", shown.c_str());

    const Erosion& erosion = owner.erosionState();
    const LandscapeLayer* layer = erosion.layer;
    const bool rivers = owner.riversResult();
    const int32_t n = erosion.resolution;
    // Grids that do not match the resolution in the header would make a
    // damaged file; report them as a failed write.
    bool ok = layer && layer->resolution == n && layer->sourceHeight && layer->streamline &&
              (!rivers || layer->waterSurface);
    std::string why = ok ? "" : "the grids do not match the resolution";
    bool stopped = false;
    FILE* file = out.stream();
    auto put = [&](const void* data, size_t bytes) {
        if (ok && std::fwrite(data, 1, bytes, file) != bytes) {
            why = std::strerror(errno ? errno : EIO);
            ok = false;
        }
    };
    auto section = [&](char marker, const void* data, size_t bytes) {
        if (ok && cancel && cancel->load()) {
            stopped = true;
            ok = false;
        }
        put(&marker, 1);
        put(data, bytes);
    };
    if (ok) {
        const int32_t version = 2;
        const size_t n2 = cells(*layer);
        put(&version, 4);
        put(&n, 4);
        section('H', layer->height.data(), 4 * n2);
        section('S', layer->sourceHeight->data(), 4 * n2);
        section('F', layer->flow.data(), 2 * n2);
        section('D', layer->deposition.data(), 4 * n2);
        section('W', layer->wear.data(), 4 * n2);
        if (rivers)
            section('w', layer->waterSurface->data(), 4 * n2);
        section('L', layer->streamline->data(), n2);
        const uint8_t end = 0;
        put(&end, 1);
    }
    // Success only when every block and the close went through; otherwise the
    // previous file stays as it was.
    if (ok)
        ok = out.commit(&why);
    else
        out.discard();
    if (reason)
        *reason = stopped ? "interrupted" : why;
    if (stopped)
        return false;
    if (!ok) {
        logOutput("Vantrel: ...writing error!");
        return false;
    }
    owner.setReadNow(shown);
    logOutput("Vantrel: ...done");
    return true;
}

bool readErosionData(ErosionDataOwner& owner, const std::string& path, ErosionDataReport* report) {
    OutputSet::settleFolderOf(path); // a set that a killed run left half moved in
    bool notFound = false;
    off_t size = 0;
    InputFile file = openInput(path, notFound, size);
    logOutput("Vantrel: reading erosion data from \"%s\"...", path.c_str());
    if (notFound) {
        logOutput("Vantrel: ...file \"%s\" not found", path.c_str());
        return false;
    }
    if (!file) {
        logOutput("Vantrel: ...file read error!");
        return false;
    }

    int32_t version = 0;
    if (!readInt32(version, file.get()))
        return false;
    int32_t n = version;
    const bool marked = version == 1 || version == 2;
    if (marked && !readInt32(n, file.get()))
        return false;
    if (report) {
        report->version = marked ? version : 0;
        report->resolution = n;
    }
    if (n <= 0 || n > largestResolution) {
        logOutput("Vantrel: ...file is corrupted!");
        return false;
    }
    // Before a layer of N x N is made for it, the file must be able to fill
    // it: a header alone must not claim gigabytes. A marked file holds at
    // least the sections every file of its version has (the end byte of
    // version 2 is looked for by the read); the unversioned layout has no
    // markers to tell it by, so any other first word is taken for its N only
    // when the size is exactly that layout's.
    const uint64_t n2 = uint64_t(n) * uint64_t(n);
    const uint64_t bytes = uint64_t(size);
    if (marked && bytes < 8 + 6 + 19 * n2) {
        logOutput("Vantrel: ...unexpected end of file!");
        return false;
    }
    if (!marked && bytes != 4 + 18 * n2) {
        logOutput("Vantrel: ...file is corrupted!");
        return false;
    }

    if (!rebuildLayer(owner, n))
        return false;
    if (version == 1)
        return readVersion1(owner, std::move(file), report);
    if (version == 2)
        return readVersion2(owner, std::move(file), report);
    return readUnversioned(owner, std::move(file));
}

} // namespace vantrel
