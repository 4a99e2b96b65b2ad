// The update check of a new node: one HTTP request to the maker's service,
// asked whether a newer plug-in exists, and where the answer shows in the
// node's panel (the update notice with its Download button).
#pragma once

#include "host/host_settings.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// The project's version (CMakeLists.txt).
constexpr const char* pluginVersion = VANTREL_VERSION;
// The word the service expects for the platform.
constexpr const char* platformWord = "windows";
constexpr const char* updatePath = "/vt-check-for-update.php";
constexpr const char* updateNoticeText = "New version available!";

// The form body: platform=windows&ver= and the plug-in's version.
std::string updateRequestBody();

// The service's answer as far as the check reads it: the status, and the
// first byte of the body, which arrives in pieces of any size (the rest is
// dropped as it comes).
class UpdateAnswer {
public:
    // A piece of the body as it arrives.
    void takeBody(const char* data, size_t size);
    // Only an answer with the status 200 counts: a redirect or an error page
    // is a failed check, whatever its body holds.
    bool counts(long status) const { return status == 200; }
    // A newer version exists: the answer counts and its body begins with ">".
    bool newerVersion(long status) const { return counts(status) && any && first == '>'; }

private:
    bool any = false;
    char first = 0;
};

// Asks the service at host (HOST[:PORT], plain HTTP) whether a newer version
// exists: true exactly when the answer has the status 200 and its body begins
// with ">". With an empty host no request is made. A failure of any kind (no
// connection within 3 s, no complete answer within 5 s, a malformed answer,
// a status other than 200) logs "Vantrel: error while checking for
// updates." and gives false. Asked once per process and host: later calls
// give the first answer, without a request or a log line.
bool checkForUpdate(const std::string& host);

} // namespace vantrel
