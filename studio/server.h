// The studio's HTTP server: the security layer in front of every request,
// the page and its bundle, and the JSON API of docs/studio-api.md over one
// host session (the workspace). Requests from every tab are serialised on
// the session; an erosion runs on a thread of its own, during which the
// reading endpoints keep answering from what was current when it started
// and the changing ones are refused; progress and log lines go to every
// event stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vantrel::studio {

struct StudioOptions {
    std::string folder;  // where the files lie; becomes the working folder
    std::string project; // a project to open (relative to folder), or empty
    std::string bind = "127.0.0.1";
    std::optional<int> port;  // none: 8765, else a free one; 0: a free one
    std::string pluginFolder; // empty: the default
    std::string webFolder;    // the page's files (index.html, app.js, app.css)
    bool quiet = false;       // the log's routine lines stay off standard error
};

class Studio {
public:
    explicit Studio(const StudioOptions& options);
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // Opens the session (the project, or a new one on the demo terrain) and
    // binds the port. False with error.
    bool start(std::string& error);
    int port() const;
    // The address with the token, as printed.
    std::string address() const;
    // Serves until stop.
    void serve();
    // Aborts a running erosion through the node's abort path, waits for it,
    // ends the event streams and the server. Any thread.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state;
};

// The page's folder of a program at executablePath: share/vantrel/web/ beside
// its folder when that exists (an installed PREFIX/bin/vantrel), else web/
// beside its folder (build/cli/vantrel gives build/web/).
std::string webFolderBeside(const std::string& executablePath);

} // namespace vantrel::studio
