/*
 * Checks the XML that a backup rule writes for itself, first against the exact text and then
 * through an independent reader. The second test joins four rules into one document, saves it in a
 * temporary folder and queries it with xmllint, so that tool must be installed. The exact text
 * fixes order and layout, while the reader proves that special characters survive the escaping.
 */
#include "agent/client/STVBackupRule.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestEnvironment.h"

using testing_support::captureOutput;

namespace {

// A minimum size is set on purpose, and the expected text still has no element for it.
TEST(STVBackupRuleTest, ARuleIsFourteenLinesWithTheSizesLeftOut) {
    STVBackupRule rule("ID-1", std::string("/Photos"), 3, true);
    rule.setHasMinSize(true);
    rule.setMinSize(10);
    EXPECT_EQ(rule.toSoapWithTag("ns1:fscrList"),
              "<ns1:fscrList>\n"
              "<fscrId>ID-1</fscrId>\n"
              "<isFscr>false</isFscr>\n"
              "<isSystem>false</isSystem>\n"
              "<backupRoot>/Photos</backupRoot>\n"
              "<pathFilter>^/.*</pathFilter>\n"
              "<hidden>false</hidden>\n"
              "<notHidden>true</notHidden>\n"
              "<system>false</system>\n"
              "<notSystem>true</notSystem>\n"
              "<order>3</order>\n"
              "<exclude>true</exclude>\n"
              "<fc/>\n"
              "</ns1:fscrList>");
}

// The rules as the request carries them, read back by an XML reader: every text arrives as it
// was, whatever characters the folder names hold.
TEST(STVBackupRuleTest, AnXMLReaderReadsBackEveryValue) {
    // The names hold the characters XML treats specially, and text outside ASCII. The last literal
    // is split because a hex escape takes in every hex digit that follows, so the b and e of "ber"
    // would otherwise become part of \x9C.
    const std::string roots[] = {"/Tom & Jerry's <\"best\">", "/100%_done/a b",
                                 "/\xC3\x9C"
                                 "ber/\xE6\x97\xA5\xE6\x9C\xAC"};
    std::string body;
    for (int i = 0; i < 3; ++i) {
        STVBackupRule rule("ID-" + std::to_string(i), roots[i], i, i == 1);
        // Only rule 2 is hidden and system and only rule 1 excludes, so swapped flags would be
        // noticed.
        rule.setHidden(i == 2);
        rule.setIsSystem(i == 2);
        body += rule.toSoapWithTag("ns1:fscrList") + "\n";
    }
    STVBackupRule empty("ID-3");
    body += empty.toSoapWithTag("ns1:fscrList");

    testing_support::TemporaryFolder folder;
    const std::string file = folder / "rules.xml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xmllint opens it.
    std::ofstream(file, std::ios::binary)
        << ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ns1:rules xmlns:ns1=\"urn:rules\">\n" +
            body + "\n</ns1:rules>\n");
    ASSERT_EQ(captureOutput({"xmllint", "--noout", file}), "");

    // XPath counts from 1, hence rule + 1. Matching on local-name() avoids having to bind the ns1
    // prefix.
    auto value = [&](int rule, const std::string& field) {
        return captureOutput({"xmllint", "--xpath",
                              "string(/*/*[local-name()='fscrList'][" + std::to_string(rule + 1) +
                                  "]/" + field + ")",
                              file});
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(value(i, "backupRoot"), roots[i]);
        EXPECT_EQ(value(i, "fscrId"), "ID-" + std::to_string(i));
        EXPECT_EQ(value(i, "pathFilter"), "^/.*");
        EXPECT_EQ(value(i, "order"), std::to_string(i));
        EXPECT_EQ(value(i, "exclude"), i == 1 ? "true" : "false");
        EXPECT_EQ(value(i, "hidden"), i == 2 ? "true" : "false");
        EXPECT_EQ(value(i, "notHidden"), i == 2 ? "false" : "true");
        EXPECT_EQ(value(i, "system"), value(i, "isSystem"));
        EXPECT_EQ(value(i, "notSystem"), i == 2 ? "false" : "true");
    }
    EXPECT_EQ(value(3, "backupRoot"), "");
    EXPECT_EQ(captureOutput({"xmllint", "--xpath",
                             "count(/*/*[local-name()='fscrList']/*[local-name()='fc'])", file}),
              "4");
    EXPECT_EQ(
        captureOutput({"xmllint", "--xpath", "count(//*[contains(local-name(), 'Size')])", file}),
        "0");
}

}  // namespace
