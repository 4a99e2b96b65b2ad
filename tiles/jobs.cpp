#include "tiles/tiles.h"

namespace vantrel::tiles {

bool makePlan(const PlanRequest& request, const JobOptions&, Plan& plan, std::string& error) {
    plan.folder = request.folder;
    error = "tiles plan: not built yet";
    return false;
}

bool runTile(const Plan&, int32_t, const JobOptions&, std::string& error) {
    error = "tiles run: not built yet";
    return false;
}

bool mergeTiles(const Plan&, const MergeOptions&, std::vector<std::string>&, std::string& error) {
    error = "tiles merge: not built yet";
    return false;
}

} // namespace vantrel::tiles
