#include "platform/XML.h"

#include <gtest/gtest.h>

#include <string>

TEST(XMLTest, EscapesTheFivePredefinedCharactersAndReadsThemBack) {
    const std::string text = "Tom & Jerry's <\"file\"> caf\xC3\xA9";
    const std::string escaped = XML::stringByEscapingForXML(text);
    EXPECT_EQ(escaped, "Tom &amp; Jerry&apos;s &lt;&quot;file&quot;&gt; caf\xC3\xA9");
    EXPECT_EQ(XML::stringByUnEscapingFromXML(escaped), text);
    EXPECT_EQ(XML::stringByUnEscapingFromXML("&#38;&#x3C;&#xe9;&bogus;&#xD800;"),
              "&<\xC3\xA9&bogus;&#xD800;");
}

TEST(XMLTest, TellsTextsAnEnvelopeCannotCarry) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain/path.txt", true},
        {"e\xCC\x81t\xC3\xA9 \xF0\x9F\x93\x81\t\n\r", true},  // decomposed accent, emoji
        {"latin1 \xE9t\xE9", false},                          // not UTF-8
        {"bell\x07", false},                                  // a control XML forbids
        {"nul\0x", false},
        {"\xC0\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xEF\xBF\xBE", false},  // U+FFFE
        {"cut \xE2\x82", false},  // truncated sequence
    };
    cases[4].text = std::string("nul\0x", 5);
    for (const auto& c : cases) {
        EXPECT_EQ(XML::isValidXMLText(c.text), c.valid) << XML::printableText(c.text);
        std::string replaced = XML::stringByReplacingInvalidCharacters(c.text);
        EXPECT_TRUE(XML::isValidXMLText(replaced)) << XML::printableText(replaced);
        if (c.valid) {
            EXPECT_EQ(replaced, c.text);
        }
    }
}
