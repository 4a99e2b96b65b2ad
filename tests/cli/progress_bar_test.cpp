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

TEST(ProgressBar, Text) {
    EXPECT_EQ(ProgressBar::barText("eroding", 500, 3725.5),
              "Vantrel eroding  [###############...............]  50.0%  01:02:05");
    EXPECT_EQ(ProgressBar::barText("sampling", 1000, 0),
              "Vantrel sampling [##############################] 100.0%  00:00:00");
    EXPECT_EQ(ProgressBar::barText("eroding", 7, 59.99),
              "Vantrel eroding  [..............................]   0.7%  00:00:59");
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
