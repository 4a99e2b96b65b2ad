/*
 * Turns the options of a render command into settings, prepares a project and writes its image to
 * a file or to standard output. The constructor binds the options to members, and run then checks
 * them through readSettings, checks the output place, loads and prepares the project and hands
 * over to renderAndWrite. While run is working, the node's messages go through a sink to the
 * progress bar, which keeps them clear of its line. Wrong options end with exitUsage, and failures
 * of files, project or rendering with exitFailure.
 */
#include "cli/render_command.h"

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/progress_bar.h"
#include "host/host_settings.h"
#include "host/log.h"
#include "io/exr.h"
#include "io/png.h"
#include "session/log_lines.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vantrel::cli {

namespace fs = std::filesystem;

namespace {

// Writes to standard error directly and not through ProgressBar::printLine, so a bar on the screen
// must be closed first.
void printError(const std::string& text) {
    std::fprintf(stderr, "vantrel: %s\n", text.c_str());
}

// A name that asks for PNG: it ends in ".png", in any case.
bool isPngName(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string end = name.substr(name.size() - 4);
    // std::tolower takes only values of unsigned char or EOF, so a negative char from a non-ASCII
    // name has to be cast first.
    for (char& c : end)
        c = char(std::tolower((unsigned char)c));
    return end == ".png";
}

// The image as a PNG file on standard output, which must not be a terminal,
// encoded on threads threads (0: the hardware threads).
session::Status writeToStandardOutput(const host::RenderedImage& image,
                                      const std::atomic<bool>* stop, int32_t threads) {
    const bool sixteen = !image.rgb16.empty();
    std::vector<uint8_t> samples;
    if (sixteen) {
        // High byte first, as PNG stores 16-bit samples.
        samples.resize(image.rgb16.size() * 2);
        for (size_t k = 0; k < image.rgb16.size(); ++k) {
            // The sample 0x1234 becomes the bytes 0x12, 0x34.
            samples[2 * k] = uint8_t(image.rgb16[k] >> 8);
            samples[2 * k + 1] = uint8_t(image.rgb16[k] & 0xff);
        }
    }
    const uint8_t* first = sixteen ? samples.data() : image.rgb.data();
    // Rows are packed without padding: a 16-bit image 1600 pixels wide has 1600 * 3 * 2 = 9600
    // bytes a row. The row pointers below point into samples or into the image, so both must live
    // until the encoding ends.
    const size_t rowBytes = size_t(image.width) * 3 * (sixteen ? 2 : 1);
    std::vector<const uint8_t*> rows(size_t(image.height));
    for (size_t y = 0; y < rows.size(); ++y)
        rows[y] = first + y * rowBytes;
    std::vector<uint8_t> file;
    std::string error;
    // The whole file is encoded in memory before the first byte goes out, so an encoding that
    // fails or is stopped leaves standard output untouched.
    if (!encodePng(file, image.width, image.height, sixteen ? 16 : 8, 3, rows.data(),
                   {1, 0, threads}, &error, stop))
        return session::Status::failure(error);
    // A pipe may take fewer bytes than offered, so the loop goes on from the count already
    // written. A call interrupted by a signal before it wrote anything is repeated; another error,
    // or a count of 0, ends the command with a failure.
    for (size_t done = 0; done < file.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, file.data() + done, file.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return session::Status::failure(std::strerror(errno));
        done += size_t(n);
    }
    return {};
}

// to_chars gives the shortest text that reads back as the same number, so 95.5 stays "95.5". It
// writes no terminating null, hence the string is built from the end pointer.
std::string numberText(double v) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

} // namespace

// Splits at the first x, so "1600x900" gives 1600 and 900, while "10x20x30" fails because "20x30"
// is not a whole number. The width and height are set only on success.
bool parseImageSize(const std::string& text, int32_t& width, int32_t& height, std::string& error) {
    const size_t x = text.find('x');
    int64_t w = 0, h = 0;
    auto whole = [](std::string_view part, int64_t& value) {
        // At most 9 characters, so that the value always fits; longer input is refused as
        // malformed and not as too large.
        if (part.empty() || part.size() > 9)
            return false;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return ec == std::errc() && end == part.data() + part.size();
    };
    if (x == std::string::npos || !whole(std::string_view(text).substr(0, x), w) ||
        !whole(std::string_view(text).substr(x + 1), h)) {
        error = "--size: \"" + text + "\" is not WIDTHxHEIGHT in pixels";
        return false;
    }
    // A minus sign passes the parse above, so negative sides are refused here together with 0.
    if (w < 1 || h < 1 || w > host::largestImageSide || h > host::largestImageSide) {
        error = "--size: " + text + ": each side must be 1 to " +
                std::to_string(host::largestImageSide) + " pixels";
        return false;
    }
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// Fails in two ways that the caller tells apart by error. With too few commas, as in "1,2" for
// three numbers, error is left as it was; with a bad piece it names that piece. The caller must
// therefore pass an empty error. Values before the bad piece have already been stored by then.
bool parseNumbers(const std::string& text, int count, double* values, std::string& error) {
    size_t start = 0;
    for (int k = 0; k < count; ++k) {
        // The last piece runs to the end of the text, so a surplus comma lands in it: "1,2,3,4"
        // read as three numbers fails on "3,4".
        const size_t end = k + 1 < count ? text.find(',', start) : text.size();
        if (end == std::string::npos)
            return false;
        const char* first = text.data() + start;
        const char* last = text.data() + end;
        auto [stop, ec] = std::from_chars(first, last, values[k]);
        // from_chars also accepts "inf" and "nan", so being finite needs its own test; comparing
        // stop with last refuses trailing characters such as in "3m".
        if (ec != std::errc() || stop != last || !std::isfinite(values[k])) {
            error = "\"" + std::string(first, last) + "\" is not a finite number";
            return false;
        }
        start = end + 1;
    }
    return true;
}

// CLI11 keeps references to the members bound here and writes to them when it parses, so this
// object must stay in place until then; the class is not copyable for that reason. Values with
// several parts are bound as text and parsed later in readSettings.
RenderCommand::RenderCommand(CLI::App& app) {
    command = app.add_subcommand(
        "render", "Render the terrain of a project into a PNG or OpenEXR image, in perspective or "
                  "from the top.");
    command->add_option("project", projectFile, "Project file (JSON).")
        ->required()
        ->type_name("PROJECT");
    command
        ->add_option("--out", outFile,
                     "The image to write: PNG (sRGB) when it ends in .png, OpenEXR when it ends "
                     "in .exr (linear RGB, coverage A, depth Z, normals N.X N.Y N.Z); - writes a "
                     "PNG to standard output.")
        ->required()
        ->type_name("FILE.png|FILE.exr|-");
    command->add_option("--size", sizeText, "Image size in pixels (default 1600x900).")
        ->type_name("WxH");
    command
        ->add_option("--view", viewText,
                     "perspective (default): from the south-west at about 35 degrees, or from "
                     "--camera; top: straight down on the area, north up.")
        ->check(CLI::IsMember({"perspective", "top"}))
        ->type_name("perspective|top");
    command->add_option("--camera", cameraText, "Camera position (perspective).")
        ->type_name("X,Y,Z");
    command->add_option("--target", targetText, "The point the camera looks at (perspective).")
        ->type_name("X,Y,Z");
    command->add_option("--fov", fov, "Vertical field of view in degrees (default 40).")
        ->check(CLI::Range(1.0, 170.0))
        ->type_name("DEG");
    command
        ->add_option("--sun", sunText,
                     "Sun direction in degrees: azimuth from north through east, and elevation "
                     "(default 300,30).")
        ->type_name("AZIMUTH,ELEVATION");
    command
        ->add_option("--detail", detail,
                     "Vertices along each side of the tessellation (default 1024).")
        ->check(CLI::Range(host::smallestDetail, host::largestDetail))
        ->type_name("N");
    command
        ->add_option("--material", materialText,
                     "Colour where the network gives none: terrain (default; by height and "
                     "slope, tinted by the Vantrel node's deposition and flow), maps (the node's "
                     "map colours), plain (grey).")
        ->check(CLI::IsMember({"plain", "terrain", "maps"}))
        ->type_name("plain|terrain|maps");
    command
        ->add_option("--samples", samples,
                     "Samples per pixel, for smooth edges, soft shadows and sky light (default "
                     "4).")
        ->check(CLI::Range(1, host::largestSamples))
        ->type_name("N");
    command->add_option("--exaggeration", exaggeration, "Vertical exaggeration (default 1).")
        ->check(CLI::Range(0.01, 100.0))
        ->type_name("F");
    command
        ->add_option("--sea-level", seaLevel,
                     "Draws a water surface at this height over the whole view.")
        ->type_name("H");
    command->add_option("--bits", bits, "Bits per sample of a PNG image: 8 (default) or 16.")
        ->check(CLI::IsMember({8, 16}))
        ->type_name("8|16");
    // The range refuses 0, so the member holds 0 only when the option is absent, and that stands
    // for all threads.
    command->add_option("--threads", threads, "Render threads (default: all).")
        ->check(CLI::Range(1, maxThreads))
        ->type_name("N");
    command->add_flag("--force", force, "Replace an existing image.");
    addQuietFlag(*command, quiet);
    command
        ->add_option("--plugins", pluginFolder,
                     "Plug-in folder (default: the host's; lib/vantrel/plugins when installed).")
        ->type_name("DIR");
}

// Stops at the first option that does not hold. The settings may be partly filled by then, and run
// drops them.
int RenderCommand::readSettings(host::RenderSettings& settings) const {
    std::string error;
    // The name says the format; one that is neither is not written as a PNG
    // under another name.
    const bool toStandardOutput = outFile == "-";
    if (!toStandardOutput && !isExrName(outFile) && !isPngName(outFile)) {
        const std::string name = fs::path(outFile).filename().string();
        // Only the file name is searched, so a dot in a folder does not count. "a.b.tiff" is
        // reported as ".tiff", while a name whose only dot comes first, such as ".tiff", counts as
        // having no extension.
        const size_t dot = name.rfind('.');
        printError("--out " + outFile + ": " +
                   (dot == std::string::npos || dot == 0
                        ? std::string("the name has no extension")
                        : "render does not write " + name.substr(dot) + " images") +
                   "; render writes .png (PNG) and .exr (OpenEXR) images, and a PNG to standard "
                   "output with --out -");
        return exitUsage;
    }
    if (!parseImageSize(sizeText, settings.width, settings.height, error)) {
        printError(error);
        return exitUsage;
    }
    settings.view = viewText == "top" ? host::RenderView::top : host::RenderView::perspective;
    settings.fov = fov;
    settings.detail = detail;
    settings.threads = threads;
    settings.samples = samples;
    settings.exaggeration = exaggeration;
    // The option's check has already refused other words, so the last case can only be "terrain".
    settings.material = materialText == "plain"  ? host::Material::plain
                        : materialText == "maps" ? host::Material::maps
                                                 : host::Material::terrain;
    // The count tells a water surface at height 0 from none at all, as seaLevel is 0 in both
    // cases.
    if (command->count("--sea-level") > 0) {
        if (!std::isfinite(seaLevel)) {
            printError("--sea-level: the height must be a finite number");
            return exitUsage;
        }
        settings.seaLevel = seaLevel;
    }
    const bool exr = isExrName(outFile);
    // Tests whether the option was given and not its value, so "--bits 8" is refused for OpenEXR
    // as well.
    if (exr && command->count("--bits") > 0) {
        printError("--bits: only for a PNG image; an OpenEXR image holds 32-bit floats");
        return exitUsage;
    }
    settings.sixteenBits = !exr && bits == 16;
    settings.layers = exr;
    // Of several options that do not fit, the first one given is named.
    if (settings.view == host::RenderView::top)
        for (const std::string& option :
             givenInOrder(*command, {"--camera", "--target", "--fov"})) {
            printError(option + ": only for the perspective view");
            return exitUsage;
        }
    // Camera and target follow the same rules, so one loop reads both; a point that was not given
    // stays unset in the settings.
    for (auto [option, text, point] : {std::tuple{"--camera", &cameraText, &settings.camera},
                                       std::tuple{"--target", &targetText, &settings.target}}) {
        if (text->empty())
            continue;
        double v[3];
        // error is still empty here, as each earlier failure has returned. "1,2" therefore reports
        // that the text is not X,Y,Z, and "1,b,3" that "b" is not a finite number.
        if (!parseNumbers(*text, 3, v, error)) {
            printError(std::string(option) + ": " +
                       (error.empty() ? "\"" + *text + "\" is not X,Y,Z" : error));
            return exitUsage;
        }
        *point = host::Vec3{v[0], v[1], v[2]};
    }
    // Both points are set only when both options were given, so the list below has two names, in
    // the order the user typed them.
    if (settings.camera && settings.target && *settings.camera == *settings.target) {
        const std::vector<std::string> both = givenInOrder(*command, {"--camera", "--target"});
        printError(both[0] + " and " + both[1] +
                   ": the same point; the camera must look somewhere");
        return exitUsage;
    }
    if (!sunText.empty()) {
        double v[2];
        if (!parseNumbers(sunText, 2, v, error)) {
            printError("--sun: " +
                       (error.empty() ? "\"" + sunText + "\" is not AZIMUTH,ELEVATION" : error));
            return exitUsage;
        }
        // The ends -90 and 90 are allowed. The azimuth has no range here; any finite number
        // passes.
        if (v[1] < -90 || v[1] > 90) {
            printError("--sun: the elevation " + numberText(v[1]) + " is not -90 to 90 degrees");
            return exitUsage;
        }
        settings.lighting.sunAzimuth = v[0];
        settings.lighting.sunElevation = v[1];
    }
    return exitDone;
}

int RenderCommand::run() const {
    // ---- the options; nothing is read before they all hold
    host::RenderSettings settings;
    if (int status = readSettings(settings); status != exitDone)
        return status;
    // ---- the image: refused when it exists, its folder must be there; or
    // standard output, which a terminal cannot take
    std::error_code ec;
    // These checks come before the session is created, so a bad output place is reported before
    // any node erodes. The folder test stands ahead of the --force test, because --force replaces
    // a file and not a folder. The calls with ec report errors through it and do not throw.
    const fs::path out(outFile);
    if (outFile == "-") {
        if (isatty(STDOUT_FILENO) == 1) {
            printError("--out -: standard output is a terminal; send the image into a file or a "
                       "pipe");
            return exitUsage;
        }
    } else if (fs::is_directory(out, ec)) {
        printError(outFile + ": is a folder");
        return exitFailure;
    } else if (fs::exists(out, ec) && !force) {
        printError(outFile + " already exists; use --force to replace it");
        return exitFailure;
    } else if (const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
               !fs::is_directory(folder, ec)) {
        printError(outFile + ": the folder " + folder.string() + " does not exist");
        return exitFailure;
    }

    // Control sequences belong on a terminal only, so a redirected standard error gets the log
    // lines without a bar.
    const bool showBar = !quiet && isatty(STDERR_FILENO) == 1;
    ProgressBar bar(stderr, showBar);
    // A data file that a node could not write while the project was prepared
    // fails the command (the node's line above says why).
    std::string unwrittenDataFile;
    const trMessageSink previousSink = trSetMessageSink(
        [this, &bar, &unwrittenDataFile](trMessageKind kind, std::string_view text) {
            // The path lies between this prefix and the last quote followed by a colon and a
            // space, so quotes inside the path do no harm. The test on close keeps the length from
            // going below zero when the prefix's own quote is the one found. This runs before the
            // quiet filter, which can therefore not hide the failure.
            constexpr std::string_view cannotWrite = "Vantrel: ...cannot write erosion data \"";
            const size_t close = text.rfind("\": ");
            if (text.starts_with(cannotWrite) && close != std::string_view::npos &&
                close >= cannotWrite.size())
                unwrittenDataFile = text.substr(cannotWrite.size(), close - cannotWrite.size());
            // Quiet drops only routine output lines; information and other kinds still appear.
            if (quiet && kind == trMessageKind::Output && session::isRoutineLogLine(text))
                return;
            bar.printLine(kind == trMessageKind::Information ? "[info] " + std::string(text)
                                                             : std::string(text));
        });
    // Puts the previous sink back on every return path. It is declared after bar and
    // unwrittenDataFile, which the sink refers to, and so is destroyed before them; the session is
    // declared later still, so messages from its destruction still reach the bar.
    struct SinkBack {
        const trMessageSink& previous;
        ~SinkBack() { trSetMessageSink(previous); }
    } sinkBack{previousSink};

    // ---- the project, prepared for a final render: a node that is due erodes now
    session::Options options = commandSessionOptions(pluginFolder);
    session::Status status;
    std::unique_ptr<session::Session> s = session::Session::create(options, status);
    if (s)
        status = s->loadProject(projectFile);
    // Covers both a session that could not be created and a project that could not be loaded.
    if (!status) {
        printError(status.error);
        return exitFailure;
    }
    if (!s->network() || !session::lastShader(*s->network())) {
        printError(projectFile + ": the project has no shader to render");
        return exitFailure;
    }
    if (!s->prepare(trRenderContext::Final)) {
        printError(projectFile + ": a node could not be prepared for rendering (see above)");
        return exitFailure;
    }
    // Tested only after prepare, since the sink fills the name from messages that arrive during
    // the preparation.
    if (!unwrittenDataFile.empty()) {
        printError(unwrittenDataFile + ": the erosion data file could not be written; nothing "
                                       "rendered");
        return exitFailure;
    }
    return renderAndWrite(*s, settings, bar);
}

// From here a first Ctrl-C stops the render at its next row, or the image at
// its next row, and nothing is written; the image is written beside its place
// and renamed only when complete.
int RenderCommand::renderAndWrite(session::Session& s, const host::RenderSettings& settings,
                                  ProgressBar& bar) const {
    // Called before the render starts, and the same flag then serves the render and the writing of
    // the image.
    stopWorkOnInterrupt();
    const std::atomic<bool>* stop = interruptFlag();
    const char* shownPhase = "";
    host::RenderedImage image;
    session::Status status =
        s.render(settings, image, stop, [&bar, &shownPhase](const char* phase, int permille) {
            // Compares the text and not the pointer. The empty start value makes the first named
            // phase start the bar, and later calls of the same phase only move it, so its elapsed
            // time keeps running.
            if (std::string_view(phase) != shownPhase) {
                bar.startPhase(phase, 0);
                shownPhase = phase;
            }
            bar.postProgress(permille);
        });
    if (status) {
        // No progress is posted for this phase here, so it stands at 0 per mille with the time
        // left unknown.
        bar.startPhase("writing", 0);
        status = outFile == "-" ? writeToStandardOutput(image, stop, settings.threads)
                                : s.writeImage(image, outFile, stop, settings.threads);
    }
    // The bar goes before the messages below, which would otherwise continue on its line.
    bar.closeWindow();
    // The flag counts only together with a failure: an interrupt that comes after the image is
    // complete still ends as done.
    if (!status && stop->load()) {
        printError("render aborted; nothing written");
        return exitAborted;
    }
    if (!status) {
        printError((outFile == "-" ? "standard output" : outFile) + ": " + status.error);
        return exitFailure;
    }
    // Views that are probably not what was meant still give their image.
    const char* placed = !cameraText.empty()   ? "--camera"
                         : !targetText.empty() ? "--target"
                                               : "the default camera";
    // The warnings name the option that set the view, the camera ahead of the target, and leave
    // the exit status at exitDone.
    if (image.cameraInsideTerrain)
        printError(std::string("warning: ") + placed + ": the camera is inside the terrain");
    if (!image.terrainInView)
        printError(std::string("warning: ") + placed +
                   ": the view points away from the terrain; the image shows no terrain");
    // With "-" the image itself is on standard output, and this line would end up inside its data.
    if (outFile != "-" && !quiet)
        std::printf("wrote %s\n", outFile.c_str());
    return exitDone;
}

} // namespace vantrel::cli
