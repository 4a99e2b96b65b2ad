/*
 * Asks a web service over HTTP whether a newer version exists and keeps the result per host for
 * the life of the process. checkForUpdate looks the host up under a lock and on a miss calls
 * askService, which posts the form built by updateRequestBody through libcurl. The reply goes
 * through the write callback into an UpdateAnswer on askService's stack, which is then judged
 * together with the HTTP status. A failed check is stored as false like any other answer, so it is
 * not retried.
 */
#include "node/update_check.h"

#include "host/log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

namespace vantrel {

namespace {

// Connecting counts towards the total limit as well: a connection that takes the full 3 s leaves 2
// s for the request and the answer.
constexpr long connectLimitMs = 3000;
constexpr long totalLimitMs = 5000;

// Percent-encoding of a form value: unreserved characters stay.
std::string formEncoded(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because a negative char would make the shift below index
    // outside the hex table. A space (0x20) becomes "%20".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// libcurl treats a return value other than the number of bytes offered as a write error, so the
// full size is reported although the answer keeps one byte.
size_t takeBody(char* data, size_t size, size_t count, void* answer) {
    static_cast<UpdateAnswer*>(answer)->takeBody(data, size * count);
    return size * count;
}

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool askService(const std::string& host);

} // namespace

void UpdateAnswer::takeBody(const char* data, size_t size) {
    // An empty piece must not count as the first one, since data[0] would not exist; an empty body
    // therefore leaves any false.
    if (size > 0 && !any) {
        any = true;
        first = data[0];
    }
}

std::string updateRequestBody() {
    // Ordered by key, as the service reads them.
    const std::map<std::string, std::string> pairs{{"ver", pluginVersion},
                                                   {"platform", platformWord}};
    std::string body;
    for (const auto& [key, value] : pairs) {
        if (!body.empty())
            body += '&';
        body += formEncoded(key) + "=" + formEncoded(value);
    }
    return body;
}

bool checkForUpdate(const std::string& host) {
    if (host.empty())
        return false;
    // One check per process and service, whose answer every node shares: a
    // project of many nodes asks once, and a silent service costs its time
    // limit once. A node made while the check runs waits for its answer.
    static std::mutex checking;
    static std::map<std::string, bool> answers;
    std::lock_guard lock(checking);
    if (auto known = answers.find(host); known != answers.end())
        return known->second;
    const bool available = askService(host);
    answers[host] = available;
    return available;
}

namespace {

bool askService(const std::string& host) {
    initialiseCurl();
    CURLcode code = CURLE_FAILED_INIT;
    UpdateAnswer answer;
    long status = 0;
    if (CURL* curl = curl_easy_init()) {
        const std::string url = "http://" + host + updatePath;
        // libcurl keeps the pointer to the form data without copying it, so body has to live until
        // the transfer ends.
        const std::string body = updateRequestBody();
        curl_slist* headers =
            curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        code = headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
        // Keeps the first error: later options are still set, but their results no longer matter
        // and the transfer is skipped.
        auto set = [&code](CURLcode result) {
            if (code == CURLE_OK)
                code = result;
        };
        set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
        set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http"));
        set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
        set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str()));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size())));
        set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
        set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, takeBody));
        set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer));
        // No signals from the resolver's time limit: the node may run on
        // any thread of the host.
        set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectLimitMs));
        set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalLimitMs));
        if (code == CURLE_OK)
            code = curl_easy_perform(curl);
        if (code == CURLE_OK)
            code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The handle still refers to the header list, so it goes first; freeing a null list does
        // nothing.
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    if (code != CURLE_OK || !answer.counts(status)) {
        trOutMsg("Vantrel: error while checking for updates.");
        return false;
    }
    return answer.newerVersion(status);
}

} // namespace

} // namespace vantrel
