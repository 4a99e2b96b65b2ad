// `vantrel render`: loads a project, prepares its network for rendering (a
// node that is due erodes first) and renders the network's last shader into
// a PNG image (8 or 16 bits) or an OpenEXR image of float layers with the
// host's renderer, in perspective or from the top; a PNG image also to
// standard output.
#pragma once

#include "cli/progress_bar.h"
#include "host/app/render/renderer.h"
#include "session/session.h"

#include <CLI/CLI.hpp>

#include <string>

namespace vantrel::cli {

class RenderCommand {
public:
    // Adds the subcommand to app.
    explicit RenderCommand(CLI::App& app);
    RenderCommand(const RenderCommand&) = delete;
    RenderCommand& operator=(const RenderCommand&) = delete;
    bool chosen() const { return bool(*command); }
    int run() const;

private:
    // The render settings from the options; exitDone, or exitUsage with the
    // error said.
    int readSettings(host::RenderSettings& settings) const;
    int renderAndWrite(session::Session& session, const host::RenderSettings& settings,
                       ProgressBar& bar) const;

    CLI::App* command;
    std::string projectFile, outFile, pluginFolder;
    std::string sizeText = "1600x900", viewText = "perspective";
    std::string cameraText, targetText, sunText;
    std::string materialText = "terrain";
    int32_t samples = 4;
    int32_t bits = 8;
    double exaggeration = 1;
    double seaLevel = 0;
    double fov = 40;
    int32_t detail = 1024;
    int32_t threads = 0;
    bool force = false;
    bool quiet = false;
};

// Parses "W" "x" "H" (1 to the renderer's largest side each).
bool parseImageSize(const std::string& text, int32_t& width, int32_t& height, std::string& error);
// Parses count comma-separated finite numbers.
bool parseNumbers(const std::string& text, int count, double* values, std::string& error);

} // namespace vantrel::cli
