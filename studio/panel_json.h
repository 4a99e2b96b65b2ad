// A node's panel as JSON, from the host's panel model of the node's live
// declarations (host/app/panel.h): its tabs, and every item in declaration
// order (parameters with kind, typed value, text, default, hint, enabled
// and saved flags; headings and notes; push buttons; layout codes with
// their names). The layout of the answer is in docs/studio-api.md.
#pragma once

#include "host/app/panel.h"
#include "host/base.h"

#include <nlohmann/json.hpp>

namespace vantrel::studio {

// "bool", "int", "double", "string", "file-read", "file-write", "link", "vec2".
const char* panelKindName(trParamKind kind);

nlohmann::json panelJson(const trBase& node, const std::string& className);

} // namespace vantrel::studio
