// The listing of `vantrel params`: every parameter of a new Vantrel node with
// its kind, default (those of a newly placed node), slider range or menu,
// from the node's live declarations; with the update notice and its
// Download button where the node declares them.
#pragma once

#include "session/session.h"

#include <string>

namespace vantrel::cli {

session::Status parameterListing(session::Session& session, std::string& listing);

} // namespace vantrel::cli
