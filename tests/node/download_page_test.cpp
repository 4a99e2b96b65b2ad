#include "node/download_page.h"

#include "host/log.h"

#include "../cli/test_support.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace vantrel;
using namespace vantrel::test;

namespace {

// PATH holds only a folder of the test's own, with or without a stand-in
// xdg-open that writes its arguments, one a line, to a file.
class StandInBrowser : public testing::Test {
protected:
    void SetUp() override {
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Replaces the whole value instead of prepending to it, so a PATH search cannot pick up
        // the machine's own xdg-open.
        setenv("PATH", scratch.path.c_str(), 1);
    }
    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

    void installXdgOpen() {
        const std::string script = scratch / "xdg-open";
        // The output is renamed into place once complete, so the polling reader never sees half of
        // it. mv needs its full path because PATH no longer reaches it.
        writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                              (scratch / "opened.tmp") + " && /bin/mv " + (scratch / "opened.tmp") +
                              " " + (scratch / "opened") + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    // What the stand-in was given, once it has run.
    std::string opened() {
        // The script may still be running when the launch returns; the limit keeps a launch that
        // never happened from hanging the test.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(scratch / "opened") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readFile(scratch / "opened");
    }

    ScratchFolder scratch;
    std::string savedPath;
};

TEST_F(StandInBrowser, OpensThePageAsOneArgumentWithoutAShell) {
    installXdgOpen();
    trMessageCapture log;
    // Shell syntax in the address stays text.
    const std::string url = "https://example.com/get?a=1&b=$(touch x);c='d' `e` | f";
    EXPECT_TRUE(openDownloadPage(url));
    // One line means one argument: split at its spaces, the address would arrive as several.
    EXPECT_EQ(opened(), url + "\n");
    EXPECT_FALSE(fs::exists(scratch / "x"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StandInBrowser, AnEmptyPageDoesNothing) {
    installXdgOpen();
    trMessageCapture log;
    EXPECT_TRUE(openDownloadPage(""));
    // The next press shows that the empty one started nothing.
    EXPECT_TRUE(openDownloadPage("http://example.com/"));
    EXPECT_EQ(opened(), "http://example.com/\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StandInBrowser, WithoutXdgOpenTheLogSaysSo) {
    trMessageCapture log;
    EXPECT_FALSE(openDownloadPage("http://example.com/"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Vantrel: cannot open the download page http://example.com/"),
              std::string::npos)
        << log.lines()[0];
}

TEST(DownloadPage, OnlyWebAddressesAreOpened) {
    const struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://example.com/", true},
        {"https://example.com/download?v=1.1.6", true},
        {"file:///etc/passwd", false},
        {"--help", false},
        {"example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n", false},
        {"", false},
    };
    // The empty address is invalid here, yet openDownloadPage returns true for it: nothing to open
    // is not a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(validDownloadPage(c.url), c.valid);
    }
}

} // namespace
