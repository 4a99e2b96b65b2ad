/*
 * Keeps one record per node in a mutex-guarded map, where a later record replaces the earlier one,
 * as when a held result gains a path.
 */
#include "host/written_results.h"

#include <map>
#include <mutex>

namespace {

struct Written {
    std::string path;
    // Not owned: the node must forget its record before the result goes away.
    vantrel::ErosionDataOwner* result;
};

std::mutex mutex;
std::map<const trBase*, Written> written;

} // namespace

void trRecordWrittenResult(const trBase* node, const std::string& path,
                           vantrel::ErosionDataOwner& result) {
    std::lock_guard lock(mutex);
    written[node] = {path, &result};
}

void trRecordHeldResult(const trBase* node, vantrel::ErosionDataOwner& result) {
    std::lock_guard lock(mutex);
    written[node] = {std::string(), &result};
}

void trForgetWrittenResult(const trBase* node) {
    std::lock_guard lock(mutex);
    written.erase(node);
}

vantrel::ErosionDataOwner* trWrittenResult(const trBase* node, std::string& path) {
    std::lock_guard lock(mutex);
    const auto it = written.find(node);
    if (it == written.end())
        return nullptr;
    // Set only when a record exists; otherwise the caller's path is unchanged.
    path = it->second.path;
    return it->second.result;
}
