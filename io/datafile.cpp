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
#include "io/regular_file.h"
#include "io/replacing_file.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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

// Bytes a cell of the grid behind a section marker holds; 0 for a byte that
// is no marker.
size_t cellBytes(uint8_t marker) {
    switch (marker) {
    case 'H':
    case 'S':
    case 'D':
    case 'W':
    case 'w':
        return 4;
    case 'F':
        return 2;
    case 'L':
        return 1;
    default:
        return 0;
    }
}

// The cells of the grid behind a marker; "w" makes the water surface when the
// layer has none.
void* sectionCells(LandscapeLayer& layer, uint8_t marker) {
    switch (marker) {
    case 'H':
        return layer.height.data();
    case 'S':
        return layer.sourceHeight->data();
    case 'F':
        return layer.flow.data();
    case 'D':
        return layer.deposition.data();
    case 'W':
        return layer.wear.data();
    case 'w':
        return layer.ensureWaterSurface().data();
    default:
        return layer.streamline->data();
    }
}

// The six sections in fixed order, each behind its marker.
bool readVersion1(ErosionDataOwner& owner, InputFile file, ErosionDataReport* report) {
    LandscapeLayer& layer = *owner.fullResolutionLayer();
    const size_t n2 = cells(layer);
    for (const char marker : {'H', 'S', 'F', 'D', 'W', 'L'}) {
        const uint8_t m = uint8_t(marker);
        if (!readMarkedSection(marker, sectionCells(layer, m), cellBytes(m) * n2, file.get()))
            return false;
        if (report)
            report->sections.push_back(marker);
    }
    file.reset();
    finishRead(owner.erosionState());
    return true;
}

// Sections in any order and any number of times, the last one of a grid
// winning; a grid without a section keeps the zeros of the new layer.
bool readVersion2(ErosionDataOwner& owner, InputFile file, ErosionDataReport* report) {
    LandscapeLayer& layer = *owner.fullResolutionLayer();
    const size_t n2 = cells(layer);
    for (;;) {
        // End of file reads as 0xFF, which is no marker: a file without its end
        // byte is damaged.
        const uint8_t marker = uint8_t(std::fgetc(file.get()));
        if (marker == 0) {
            file.reset();
            logOutput("Vantrel: ...done");
            finishRead(owner.erosionState());
            return true;
        }
        const size_t bytes = cellBytes(marker);
        if (bytes == 0) {
            logOutput("Vantrel: ...file is corrupted!");
            return false;
        }
        if (!readBlock(sectionCells(layer, marker), bytes * n2, file.get()))
            return false;
        if (marker == 'w') {
            owner.setRiversResult(true);
            owner.setRiversMode(true);
        }
        if (report)
            report->sections.push_back(char(marker));
    }
}

// The raw cells of five grids. A file that ends early leaves the rest of the
// cells 0, as the layout has nothing to tell a short file by.
bool readUnversioned(ErosionDataOwner& owner, InputFile file) {
    LandscapeLayer& layer = *owner.fullResolutionLayer();
    const size_t n2 = cells(layer);
    for (const char marker : {'H', 'S', 'F', 'D', 'W'}) {
        const uint8_t m = uint8_t(marker);
        const size_t bytes = cellBytes(m) * n2;
        if (std::fread(sectionCells(layer, m), 1, bytes, file.get()) != bytes)
            break;
    }
    if (std::ferror(file.get())) {
        logOutput("Vantrel: ...file read error!");
        return false;
    }
    file.reset();
    finishRead(owner.erosionState());
    return true;
}

// A file too short to fill one grid of the resolution its header claims is
// refused before its layer is made, so that a few bytes cannot claim
// gigabytes. The message is the one reading it would end with: the first
// section's marker decides (the file is at its first marker).
void refuseShortFile(int32_t version, uint64_t n2, uint64_t size, FILE* file) {
    const int next = std::fgetc(file);
    bool corrupted = false;
    if (version == 1) {
        corrupted = next != 'H';
    } else if (version == 2) {
        const uint64_t bytes = next == EOF ? 0 : cellBytes(uint8_t(next));
        // A marker without a full block ends short; a whole section, which
        // only the streamline's can be here, lacks the end byte. The lone end
        // byte holds no grid at all.
        corrupted = next == EOF || (next != 0 && (bytes == 0 || 9 + bytes * n2 <= size));
    }
    logOutput(corrupted ? "Vantrel: ...file is corrupted!" : "Vantrel: ...unexpected end of file!");
}

// Opens path for reading if it is a regular file; a pipe or a device could
// block the reader or never end. Sets notFound when it cannot be opened.
InputFile openInput(const std::string& path, bool& notFound, uint64_t& size) {
    std::string reason;
    RegularFileInfo info;
    InputFile file(openRegularFile(path, reason, &info));
    notFound = info.openFailed;
    size = info.size;
    return file;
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
    // Each section goes to the disk while the next is written.
    auto section = [&](char marker, const void* data, size_t bytes) {
        if (ok && cancel && cancel->load()) {
            stopped = true;
            ok = false;
        }
        put(&marker, 1);
        put(data, bytes);
        if (ok && !out.startWriting()) {
            why = std::strerror(errno ? errno : EIO);
            ok = false;
        }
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
    uint64_t size = 0;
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
    // Before a layer of N x N is made for it, the file must hold at least one
    // of its grids: a version-2 file one section (the smallest, the
    // streamline's, N x N bytes) and its end byte, a version-1 file its
    // first section, the height's, and an unversioned one its heights. The
    // layer is then at most a small multiple of the file's size.
    const uint64_t n2 = uint64_t(n) * uint64_t(n);
    const uint64_t smallest = version == 2   ? 8 + 1 + n2 + 1
                              : version == 1 ? 8 + 1 + 4 * n2
                                             : 4 + 4 * n2;
    if (size < smallest) {
        refuseShortFile(marked ? version : 0, n2, size, file.get());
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
