/*
 * Encodes float channels as an OpenEXR image and describes existing ones in a line of text. When
 * writing, a frame buffer points straight at the caller's arrays, the library encodes them into
 * memory, and only the finished bytes go to replaceFileContent, so a failed encoding leaves the
 * target untouched. Standard exceptions from the library become a false return with a reason.
 */
#include "io/exr.h"

#include "io/regular_file.h"
#include "io/replacing_file.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfStdIO.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

namespace vantrel {

bool isExrName(const std::string& name) {
    // Without this the subtraction below would wrap around and substr would throw. A bare ".exr"
    // passes.
    if (name.size() < 4)
        return false;
    const std::string end = name.substr(name.size() - 4);
    return end[0] == '.' && std::tolower(end[1]) == 'e' && std::tolower(end[2]) == 'x' &&
           std::tolower(end[3]) == 'r';
}

bool writeExr(const std::string& path, int32_t width, int32_t height,
              const std::vector<ExrChannel>& channels, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (width < 1 || height < 1 || channels.empty())
        return fail("no pixels to write");
    std::string bytes;
    try {
        // Encoded in memory, then written as the other images are: beside
        // the target and moved over it when complete.
        Imf::StdOSStream stream;
        Imf::Header header(width, height);
        header.compression() = Imf::ZIP_COMPRESSION;
        Imf::FrameBuffer frame;
        for (const ExrChannel& c : channels) {
            header.channels().insert(c.name.c_str(), Imf::Channel(Imf::FLOAT));
            // Slice strides are in bytes: with stride 3 and width 100, pixels lie 12 bytes apart
            // and rows 1200, so a row has no padding beyond its pixels.
            const size_t xStride = sizeof(float) * size_t(c.stride);
            frame.insert(c.name.c_str(),
                         Imf::Slice(Imf::FLOAT,
                                    const_cast<char*>(reinterpret_cast<const char*>(c.values)),
                                    xStride, xStride * size_t(width)));
        }
        {
            // The inner scope matters: the destructor of the output file fills in the table of
            // line offsets, so the stream may be read only after it has run.
            Imf::OutputFile file(stream, header);
            file.setFrameBuffer(frame);
            file.writePixels(height);
        }
        bytes = stream.str();
    } catch (const std::exception& e) {
        return fail(std::string("OpenEXR: ") + e.what());
    }
    return replaceFileContent(path, bytes.data(), bytes.size(), error);
}

bool describeExr(const std::string& path, std::string& description, std::string& error) {
    if (std::string reason; !isRegularFile(path, reason)) {
        error = path + ": " + reason;
        return false;
    }
    try {
        const Imf::InputFile file(path.c_str());
        const Imath::Box2i window = file.header().dataWindow();
        std::string channels;
        for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c) {
            const Imf::PixelType type = c.channel().type;
            channels += (channels.empty() ? " " : ", ") + std::string(c.name()) +
                        (type == Imf::FLOAT  ? " (float)"
                         : type == Imf::HALF ? " (half)"
                                             : " (unsigned int)");
        }
        // The data window includes both its corners, hence the + 1: x from 0 to 511 is 512 pixels.
        // The 64-bit arithmetic keeps extreme corners from overflowing.
        description = "OpenEXR image, " + std::to_string(int64_t(window.max.x) - window.min.x + 1) +
                      " x " + std::to_string(int64_t(window.max.y) - window.min.y + 1) +
                      " pixels, channels" + (channels.empty() ? " none" : channels);
    } catch (const std::exception& e) {
        error = path + ": not an OpenEXR image (" + e.what() + ")";
        return false;
    }
    return true;
}

} // namespace vantrel
