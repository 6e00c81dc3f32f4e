/*
 * Checks XML escaping, unescaping and the test for text that XML can carry. Escaped text is read
 * back in two ways, by the module's own unescaping and by the xmllint program, which must be
 * installed for that test to pass.
 */
#include "platform/XML.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TestEnvironment.h"

TEST(XMLTest, EscapesTheFivePredefinedCharactersAndReadsThemBack) {
    const std::string text = "Tom & Jerry's <\"file\"> caf\xC3\xA9";
    const std::string escaped = XML::stringByEscapingForXML(text);
    EXPECT_EQ(escaped, "Tom &amp; Jerry&apos;s &lt;&quot;file&quot;&gt; caf\xC3\xA9");
    EXPECT_EQ(XML::stringByUnEscapingFromXML(escaped), text);
    // Decimal 38 and hex 3C are decoded, and xe9 becomes the two UTF-8 bytes C3 A9. An unknown
    // entity and a surrogate number name no character, so they stay as written.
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
    // The initializer stops at the zero byte and holds only "nul", which is valid, so the text is
    // rebuilt with its length of 5. The index is tied to the entry's place in the table.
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

// An outside reader gets back exactly the text that was escaped, in an element and in an
// attribute: line ends and tabs are not normalised on the way.
TEST(XMLTest, AReaderReadsEscapedTextAsItWasWritten) {
    // Written raw, these would change in an XML parser: \r\n becomes \n, and in an attribute a tab
    // or line end becomes a space.
    const std::string texts[] = {"a\rb", "a\nb", "a\r\nb", "tab\there", "Tom & <Jerry>'s \"x\""};
    testing_support::TemporaryFolder folder;
    for (const auto& text : texts) {
        SCOPED_TRACE(XML::printableText(text));
        const std::string escaped = XML::stringByEscapingForXML(text);
        const std::string document = folder / "d.xml";
        std::ofstream(document, std::ios::binary | std::ios::trunc)
            << "<d a=\"" << escaped << "\"><e>" << escaped << "</e></d>";
        EXPECT_EQ(testing_support::captureOutput({"xmllint", "--xpath", "string(/d/e)", document}),
                  text);
        EXPECT_EQ(testing_support::captureOutput({"xmllint", "--xpath", "string(/d/@a)", document}),
                  text);
        EXPECT_EQ(XML::stringByUnEscapingFromXML(escaped), text);
    }
}
