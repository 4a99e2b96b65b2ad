// What a quiet front end leaves out of the log: the course of the work, never
// a fault.
#include "session/log_lines.h"

#include <gtest/gtest.h>

using vantrel::session::isRoutineLogLine;

// Rows that resemble each other fix where routine ends: "Vantrel: ...done" is routine, but
// "Vantrel: ...done reading, but the file was short" is not, so a match on the opening words alone
// fails here.
TEST(LogLines, QuietLeavesOutTheCourseOfTheWorkOnly) {
    struct Case {
        const char* line;
        // False also covers the empty line and a line from another speaker such as "host:"; what
        // is not recognised stays in the log.
        bool routine;
    };
    const Case cases[] = {
        {"Vantrel: sampling started...", true},
        {"Vantrel 2: eroding started...", true},
        {"Vantrel: ...eroding finished: 00:00:01.61", true},
        {"Vantrel: ...eroding... 00:00:30.00, 07%", true},
        {"Vantrel: reading erosion data from \"o/erosion.erd\"...", true},
        {"Vantrel: writing erosion data to o/erosion.erd...", true},
        {"Vantrel: ...done", true},
        {"Vantrel: ...area from the georeference of dem.tif: heightmap_size=30000 (metre)", true},
        {"Vantrel: ...dem.tif read at 512 x 512 samples, averaged from 2048 x 2048 pixels", true},
        {"Vantrel: ...12 no-data samples of dem.tif filled from their nearest valid neighbours",
         true},
        // Faults, and anything not known to be routine.
        {"Vantrel: ...file is corrupted!", false},
        {"Vantrel: ...unexpected end of file!", false},
        {"Vantrel: ...file \"x.erd\" not found", false},
        {"Vantrel: ...writing error!", false},
        {"Vantrel: ...cannot write erosion data \"x.erd\": No space left on device", false},
        {"Vantrel: eroding aborted", false},
        {"Vantrel: error while checking for updates.", false},
        {"Vantrel: ...done reading, but the file was short", false},
        {"host: plug-in x.so: cannot be loaded (bad ELF)", false},
        {"", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed line tells which row it
    // was. The empty row prints nothing after the message.
    for (const Case& c : cases)
        EXPECT_EQ(isRoutineLogLine(c.line), c.routine) << c.line;
}
