#include "cli/progress_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace vantrel;
using namespace vantrel::cli;

namespace {

std::string contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += char(c);
    return s;
}

} // namespace

// The time left comes from the pace so far: unknown before a second has
// passed or while nothing is done, nothing once the phase is complete, and
// held to what the clock shows when the pace is very slow.
TEST(ProgressBar, Text) {
    struct Case {
        const char* phase;
        int permille;
        double elapsed;
        const char* text;
    };
    const Case cases[] = {
        {"eroding", 500, 3725.5,
         "Vantrel eroding  [###############...............]  50.0%  01:02:05  01:02:05 left"},
        {"sampling", 1000, 0,
         "Vantrel sampling [##############################] 100.0%  00:00:00  00:00:00 left"},
        {"eroding", 7, 59.99,
         "Vantrel eroding  [..............................]   0.7%  00:00:59  02:21:50 left"},
        {"eroding", 250, 0.5,
         "Vantrel eroding  [#######.......................]  25.0%  00:00:00  --:--:-- left"},
        {"eroding", 0, 30,
         "Vantrel eroding  [..............................]   0.0%  00:00:30  --:--:-- left"},
        {"eroding", 1, 1e9,
         "Vantrel eroding  [..............................]   0.1%  99:59:59  99:59:59 left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressBar::barText(c.phase, c.permille, c.elapsed), c.text);
}

// Log lines go above the bar: the bar line is cleared, the line printed and
// the bar drawn again; once the window closes, lines print plainly.
TEST(ProgressBar, LinesPrintAboveTheBar) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        ProgressBar bar(f, true);
        bar.startPhase("eroding", 0);
        bar.postProgress(250);
        bar.printLine("Vantrel: eroding started...");
        bar.closeWindow();
        bar.printLine("after");
        std::string out = contents(f);
        EXPECT_NE(out.find("\r\x1b[KVantrel eroding  [#######......................."),
                  std::string::npos);
        EXPECT_NE(out.find("\r\x1b[KVantrel: eroding started...\n\r\x1b[KVantrel eroding"),
                  std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 10), "\r\x1b[Kafter\n");
    }
    std::fclose(f);
}

TEST(ProgressBar, WithoutABarOnlyLines) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        ProgressBar bar(f, false);
        bar.startPhase("sampling", 0);
        bar.postProgress(500);
        bar.printLine("one");
        bar.closeWindow();
        EXPECT_EQ(contents(f), "one\n");
    }
    std::fclose(f);
}
