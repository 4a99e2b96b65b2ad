/*
 * Checks that a message capture records what is sent while it is in scope, formatted, and that
 * captures can nest.
 */
#include "host/log.h"

#include <gtest/gtest.h>

TEST(MessageLog, CaptureRecordsFormattedLinesAndInformationSeparately) {
    trMessageCapture capture;
    trOutMsg("Vantrel: reading erosion data from \"%s\"...", "a.erd");
    trInfoMsg("Not enough RAM!");
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, trMessageKind::Output);
    EXPECT_EQ(messages[0].text, "Vantrel: reading erosion data from \"a.erd\"...");
    EXPECT_EQ(messages[1].kind, trMessageKind::Information);
    // The Information message appears in messages() but not here, since lines() returns the Output
    // text alone.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{messages[0].text});
}

TEST(MessageLog, NestedCapturesRestoreThePreviousSink) {
    trMessageCapture outer;
    {
        trMessageCapture inner;
        trOutMsg("inner");
        EXPECT_TRUE(inner.contains("inner"));
    }
    // The inner capture has ended with its block, so this goes to outer again.
    trOutMsg("outer");
    EXPECT_FALSE(outer.contains("inner"));
    EXPECT_TRUE(outer.contains("outer"));
}
