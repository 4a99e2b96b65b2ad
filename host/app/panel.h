// The panel of a node as text, from the node's own declarations: tabs,
// parameters with their kind, value, display name, menu, slider, file
// filters, save flag and enabled state, headings and notes, buttons.
#pragma once

#include "host/base.h"

#include <string>

namespace vantrel::host {

std::string panelText(const trBase& node);

} // namespace vantrel::host
