// Placeholder: the data file comes with its own change.
#include "io/datafile.h"

namespace vantrel {

bool writeErosionData(ErosionDataOwner&, const std::string&) { return false; }
bool readErosionData(ErosionDataOwner&, const std::string&, ErosionDataReport*) { return false; }

} // namespace vantrel
