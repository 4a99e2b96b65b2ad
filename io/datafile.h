// The erosion data file (.erd): the result of an erosion of the
// full-resolution layer, little-endian, version 2 written, version 1 and the
// unversioned layout read.
#pragma once

#include "engine/erosion.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

// What the reader and the writer need of the node that owns the erosion
// state: the state, the full-resolution layer it owns, whether the result
// comes from river mode, and the parameter changes they make. The node sets
// "read_now" with who = system and the other two with who = user-indirect;
// the command-line program updates its own parameter record.
class ErosionDataOwner {
public:
    virtual ~ErosionDataOwner() = default;
    virtual Erosion& erosionState() = 0;
    // The owner's full-resolution layer; the reader replaces it and points the
    // erosion state at the new one.
    virtual std::unique_ptr<LandscapeLayer>& fullResolutionLayer() = 0;
    virtual bool riversResult() const = 0;
    virtual void setRiversResult(bool value) = 0;
    virtual void setReadNow(const std::string& fullPath) = 0;
    virtual void setHeightmapResolution(int32_t resolution) = 0;
    virtual void setRiversMode(bool value) = 0;
};

// What a read found, for callers that show it (the command line's info).
struct ErosionDataReport {
    int32_t version = 0; // 2, 1, or 0 for the unversioned layout
    int32_t resolution = 0;
    std::vector<char> sections; // markers in the order read
};

// Writes the data file at path. Returns true when the file is complete on
// disk; failures are logged, and reason (when given) says what the system
// answered ("No space left on device"). shownPath, when given, is where the
// file will be found once the set it belongs to is in place: the log and
// "read_now" name it instead of path. When cancel becomes true the write
// stops at the next section and fails with the reason "interrupted", without
// a message.
bool writeErosionData(ErosionDataOwner& owner, const std::string& path,
                      std::string* reason = nullptr, const std::string& shownPath = {},
                      const std::atomic<bool>* cancel = nullptr);

// Reads the data file at path into a new full-resolution layer. Returns true
// when the read completed (the flags are then set and the map scales
// computed); failures are logged.
bool readErosionData(ErosionDataOwner& owner, const std::string& path,
                     ErosionDataReport* report = nullptr);

} // namespace vantrel
