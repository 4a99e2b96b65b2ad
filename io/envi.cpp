#include "io/envi.h"

#include "io/replacing_file.h"

#include <cstdio>

namespace vantrel {

namespace {

// Text that reads back as the same double.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Braces end a value in the header; a text that holds them loses them.
std::string braced(std::string text) {
    for (char& c : text)
        if (c == '{' || c == '}' || c == '\n' || c == '\r')
            c = ' ';
    return "{" + text + "}";
}

} // namespace

std::string enviHeader(const EnviRaster& r) {
    std::string h = "ENVI\n";
    h += "description = " + braced(r.description) + "\n";
    h += "samples = " + std::to_string(r.n) + "\n";
    h += "lines = " + std::to_string(r.n) + "\n";
    h += "bands = 1\n";
    h += "header offset = 0\n";
    h += "file type = ENVI Standard\n";
    // ENVI's codes: 12 unsigned 16-bit integer, 4 32-bit float.
    h += std::string("data type = ") + (r.sample == EnviRaster::Sample::UInt16 ? "12" : "4") + "\n";
    h += "interleave = bsq\n";
    h += "byte order = 0\n"; // little-endian
    h += "band names = " + braced(r.bandName) + "\n";
    if (r.gain)
        h += "data gain values = {" + number(*r.gain) + "}\n";
    if (r.offset)
        h += "data offset values = {" + number(*r.offset) + "}\n";
    if (const Georeference* g = r.georeference) {
        const auto& t = g->transform;
        if (t[2] == 0 && t[4] == 0 && t[1] > 0 && t[5] < 0) {
            // Pixel (1, 1) of the header is the top left corner of the top
            // left pixel; the coordinate system goes as WKT beside it.
            h += "map info = {Arbitrary, 1, 1, " + number(t[0]) + ", " + number(t[3]) + ", " +
                 number(t[1]) + ", " + number(-t[5]) + "}\n";
            if (!g->crs.empty())
                h += "coordinate system string = " + braced(g->crs) + "\n";
        }
    }
    return h;
}

std::string enviHeaderName(const std::string& rawName) {
    return rawName + ".hdr";
}

bool writeEnviHeader(const std::string& path, const EnviRaster& raster, std::string& reason) {
    const std::string text = enviHeader(raster);
    return replaceFileContent(path, text.data(), text.size(), &reason);
}

} // namespace vantrel
