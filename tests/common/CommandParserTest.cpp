#include "common/CommandParser.h"

#include <gtest/gtest.h>

using Words = std::vector<std::string>;

TEST(CommandParserTest, SplitsAtSpacesAndJoinsQuotedGroups) {
    struct Case {
        std::string text;
        Words words;
    } cases[] = {
        {"updateProgressBarMessage \"Download complete.\"",
         {"updateProgressBarMessage", "Download complete."}},
        {"showErrorAndExit \"The disk is full\" \"Update failed\"",
         {"showErrorAndExit", "The disk is full", "Update failed"}},
        // Empty pieces are skipped inside a group too: two spaces become one.
        {"setProgressMessage \"Copying  files\" YES",
         {"setProgressMessage", "Copying files", "YES"}},
        {"setProgressIndicator 50 YES\n", {"setProgressIndicator", "50", "YES\n"}},
        {"   updateProgressBar   ", {"updateProgressBar"}},
        {"a \" b", {"a", "", "b"}},             // a lone double quote is an empty word
        {"say \"one two", {"say"}},             // an unclosed group is dropped
        {"x\"y \"quoted\"", {"xy", "quoted"}},  // a quote inside a piece is removed
        {"tab\tand\nline", {"tab\tand\nline"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandParser::parseCommandString(c.text), c.words) << c.text;
    }
}
