/*
 * Feeds dictionaries and setter calls to STVServerMessage and compares what its getters and its
 * two written forms give back. messageWithDictionary makes a message from whatever it is handed,
 * putting a default or no value where an entry is missing or of the wrong kind, while
 * fromDictionary can answer with nothing. Of the written forms, serializeToDictionary can carry
 * all seven fields and dictionaryRepresentation keeps only title, url and maxIdleSeconds. The
 * round trips go through both property-list encodings, so a value must survive storage as well as
 * memory.
 */
#include "connector/STVServerMessage.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"

using platform::Value;
using testing_support::keysOf;
using testing_support::throughPropertyList;

TEST(STVServerMessageTest, EmptyDictionaryGivesTheDefaults) {
    // An array or a default-made Value holds no entries to look up, so each must read exactly like
    // an empty dictionary instead of failing.
    for (const Value& input : {Value(Value::Dictionary{}), Value(), Value::array({})}) {
        const STVServerMessage message = STVServerMessage::messageWithDictionary(input);
        EXPECT_EQ(message.title(), "Stovari");
        EXPECT_EQ(message.url(), std::nullopt);
        // The three numbers are written even when they are 0, but url, html and windowPositioning
        // have no default and their keys are left out when unset.
        EXPECT_EQ(message.serializeToDictionary(), Value::dictionary({{"title", "Stovari"},
                                                                      {"windowWidth", 0},
                                                                      {"windowHeight", 0},
                                                                      {"maxIdleSeconds", 0}}));
    }
}

TEST(STVServerMessageTest, ReadingTakesOnlyTheRightKinds) {
    // As a JSON reply gives it: nulls, numbers where texts belong and the other way round.
    const STVServerMessage message =
        STVServerMessage::messageWithDictionary(Value::dictionary({{"title", Value()},
                                                                   {"url", 42},
                                                                   {"html", "<p>not data</p>"},
                                                                   {"windowPositioning", Value()},
                                                                   {"windowWidth", "800"},
                                                                   {"windowHeight", 600.0},
                                                                   {"maxIdleSeconds", -5}}));
    // A null title counts as a missing one, so the default comes back and not an empty text.
    EXPECT_EQ(message.title(), "Stovari");
    EXPECT_EQ(message.url(), std::nullopt);
    EXPECT_EQ(message.html(), std::nullopt);
    EXPECT_EQ(message.windowPositioning(), std::nullopt);
    // The text "800" is not parsed into a number, so the width stays 0, whereas the real 600.0
    // below is a number and is taken as 600.
    EXPECT_EQ(message.windowWidth(), 0u);
    EXPECT_EQ(message.windowHeight(), 600u);
    // A negative number stops at 0. Plain conversion of -5 to an unsigned 64-bit field would wrap
    // to 18446744073709551611, an almost endless idle time.
    EXPECT_EQ(message.maxIdleSeconds(), 0u);
    // The rejected url, html and windowPositioning must not come back as nulls or empty entries
    // when the message is written.
    EXPECT_EQ(keysOf(message.serializeToDictionary()),
              (std::set<std::string>{"title", "windowWidth", "windowHeight", "maxIdleSeconds"}));
}

// A percent sign stays only when two hex digits follow: "%20" is kept, while "100%" becomes
// "100%25" and "%zz%4" becomes "%25zz%254". Other characters are escaped byte by byte in UTF-8, so
// "ü" gives "%C3%BC". Only the first "#" starts the fragment, so a second one becomes "%23". A
// scheme may not begin with a digit or be missing before the colon, and such texts give no URL.
TEST(STVServerMessageTest, UrlsThatParseStayAndOnlyForbiddenCharactersAreEscaped) {
    struct Case {
        const char* text;
        std::optional<std::string> url;
    } cases[] = {
        {"https://www.example.com/msg?id=7&lang=de#top",
         "https://www.example.com/msg?id=7&lang=de#top"},
        {"https://example.com/a%20b?q=%2F", "https://example.com/a%20b?q=%2F"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://example.com/100%", "https://example.com/100%25"},
        {"https://example.com/%zz%4", "https://example.com/%25zz%254"},
        {"https://example.com/grüße", "https://example.com/gr%C3%BC%C3%9Fe"},
        {"https://example.com/\"<x>\"{|}\\^`",
         "https://example.com/%22%3Cx%3E%22%7B%7C%7D%5C%5E%60"},
        {"https://example.com/#a#b", "https://example.com/#a%23b"},
        {"https://[::1]:8443/p", "https://[::1]:8443/p"},
        {"/relative/page", "/relative/page"},
        {"", std::nullopt},
        {"1http://example.com", std::nullopt},
        {":no-scheme", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const STVServerMessage message =
            STVServerMessage::messageWithDictionary(Value::dictionary({{"url", c.text}}));
        EXPECT_EQ(message.url(), c.url);
        // Written out and read again, as the programs pass it on, the URL is unchanged.
        const STVServerMessage again =
            STVServerMessage::messageWithDictionary(message.serializeToDictionary());
        // Escaping must change nothing the second time: "100%25" has to stay as it is and not grow
        // to "100%2525".
        EXPECT_EQ(again.url(), c.url);
    }
}

TEST(STVServerMessageTest, BothFormsRoundTrip) {
    STVServerMessage message;
    message.setTitle("Neuigkeiten");
    message.setUrl("https://example.com/news?x=1");
    // The zero byte and 0xFF would be cut off or refused if the value were handled as text, so
    // this shows that html travels as data.
    message.setHtml(Value::Bytes{'<', 'p', '>', 0, 0xFF});
    message.setWindowPositioning("center");
    message.setWindowWidth(640);
    message.setWindowHeight(480);
    // The largest unsigned value does not fit a signed 64-bit integer, so a signed step anywhere
    // on the way would change it.
    message.setMaxIdleSeconds(UINT64_MAX);

    const Value serialized = message.serializeToDictionary();
    EXPECT_EQ(keysOf(serialized).size(), 7u);
    const Value coded = message.dictionaryRepresentation();
    EXPECT_EQ(keysOf(coded), (std::set<std::string>{"title", "url", "maxIdleSeconds"}));
    for (bool binary : {false, true}) {
        auto read = throughPropertyList(serialized, binary);
        ASSERT_TRUE(read);
        // Comparing the dictionaries written before and after covers all seven fields at once.
        EXPECT_EQ(STVServerMessage::messageWithDictionary(*read).serializeToDictionary(),
                  serialized);

        read = throughPropertyList(coded, binary);
        ASSERT_TRUE(read);
        auto decoded = STVServerMessage::fromDictionary(*read);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->title(), "Neuigkeiten");
        EXPECT_EQ(decoded->url(), message.url());
        EXPECT_EQ(decoded->maxIdleSeconds(), UINT64_MAX);
        // Fields the smaller form does not carry come back as unset or 0, although the original
        // message had them.
        EXPECT_EQ(decoded->html(), std::nullopt);
        EXPECT_EQ(decoded->windowWidth(), 0u);
        EXPECT_EQ(decoded->windowPositioning(), std::nullopt);
    }
    // Without a stored title the smaller form carries none.
    EXPECT_EQ(STVServerMessage().dictionaryRepresentation(),
              Value::dictionary({{"maxIdleSeconds", 0}}));
    // Unlike messageWithDictionary, which falls back to defaults, this reader refuses a value that
    // is no dictionary.
    EXPECT_EQ(STVServerMessage::fromDictionary(Value("title")), std::nullopt);

    message.setUrl(std::nullopt);
    EXPECT_EQ(message.url(), std::nullopt);
}
