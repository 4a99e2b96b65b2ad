// The lines of the host log that report the course of the work (phases,
// paced progress, data files read and written, how an input raster was
// taken) rather than a fault: what a quiet front end leaves out. Every other
// line, a fault's above all, is kept.
#pragma once

#include <string_view>

namespace vantrel::session {

bool isRoutineLogLine(std::string_view line);

} // namespace vantrel::session
