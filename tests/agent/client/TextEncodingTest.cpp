/*
 * Checks the conversions between program values and the texts exchanged with the services: Base64,
 * numbers, SOAP dates and lists, and URL queries. Most of the checks are tables of an input and
 * its expected result, with an empty optional for input that cannot be read. The date test changes
 * the time zone of the whole process and has to undo this before it ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "TestEnvironment.h"
#include "agent/client/Base64.h"
#include "agent/client/NumberParser.h"
#include "agent/client/SOAP.h"
#include "agent/client/URLText.h"

using namespace std::chrono;

TEST(Base64Test, EncodesStandardAndDecodesLeniently) {
    // The first bytes are chosen to need both special characters: FB FF 00 splits into the six-bit
    // values 62, 63, 60 and 0, which are "+", "/", "8" and "A".
    const Base64::Bytes bytes = {0xFB, 0xFF, 0x00, 'a', 'b'};
    EXPECT_EQ(Base64::base64Encoding(bytes), "+/8AYWI=");
    EXPECT_EQ(Base64::base64Encoding(Base64::Bytes{}), "");
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"aGVsbG8=", "hello"},
        {"aGVs\r\n bG8", "hello"},  // blanks skipped, padding may be missing
        {"aGVsbA==", "hell"},
        {"aGVsbA", "hell"},
        {"aGVs bG8*", std::nullopt},  // a character outside the alphabet
        {"aGVsb=", std::nullopt},     // one character of a group, then a lone "="
        {"aGVsb", "hel"},             // a lone character of a group gives no byte
        {"aGVsb==", std::nullopt},    // the second "=" is not followed by another
        {"\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = Base64::dataWithBase64EncodedString(c.text);
        // Both sides must agree on whether there is a result before the bytes can be compared.
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded) << c.text;
        }
    }
    // 1000 is 3 * 333 + 1, so the last group holds one byte and needs padding. As 7 is odd, the
    // products run through all 256 byte values.
    Base64::Bytes all(1000);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(Base64::dataWithBase64EncodedString(Base64::base64Encoding(all)), all);
}

TEST(NumberParserTest, ReadsReplyTextsLikeTheService) {
    // Reading starts after blanks, takes a sign and digits and stops at the first character that
    // does not fit, so "1e3" is 1 as an integer but 1000 as a real. Integers out of range are held
    // at the limits. The flag also accepts words, so "true" is set although its number is 0.
    struct Case {
        std::optional<std::string> text;
        std::int64_t integer;
        bool flag;
        double real;
    } cases[] = {
        {std::nullopt, 0, false, 0},
        {"", 0, false, 0},
        {"250", 250, true, 250},
        {"  -42abc", -42, true, -42},
        {"2.5", 2, true, 2.5},
        {"true", 0, true, 0},
        {"YES", 0, true, 0},
        {"false", 0, false, 0},
        {"no", 0, false, 0},
        {"0", 0, false, 0},
        {"007", 7, true, 7},
        {"+0010", 10, true, 10},
        {"99999999999999999999", INT64_MAX, true, 1e20},
        {"-99999999999999999999", INT64_MIN, true, -1e20},
        {"1e3", 1, true, 1000},
        {"nan", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(NumberParser::longLongValue(c.text), c.integer);
        EXPECT_EQ(NumberParser::boolValue(c.text), c.flag);
        EXPECT_DOUBLE_EQ(NumberParser::doubleValue(c.text), c.real);
    }
    // The unsigned reading wraps a negative number round instead of holding it at 0.
    EXPECT_EQ(NumberParser::unsignedLongValue(std::string("-1")), UINT64_MAX);
}

// A date goes out in the local time of its whole second with the offset in effect at that
// date, whichever half of the year it is written in.
TEST(SOAPTest, DatesCarryTheirOwnOffsetInLocalTime) {
    // Both dates are 13:07:09 in UTC, so the expected texts differ only by zone and season: Berlin
    // is one hour ahead in March and two in July.
    const SOAP::Date winter =
        sys_days(year(2012) / March / 5) + hours(13) + minutes(7) + seconds(9);
    const SOAP::Date summer = sys_days(year(2012) / July / 5) + hours(13) + minutes(7) + seconds(9);
    struct Case {
        const char* zone;
        SOAP::Date date;
        const char* text;
    } cases[] = {
        {"Europe/Berlin", winter, "2012-03-05T14:07:09+01:00"},
        {"Europe/Berlin", summer, "2012-07-05T15:07:09+02:00"},
        {"America/Los_Angeles", winter, "2012-03-05T05:07:09-08:00"},
        {"America/Los_Angeles", summer, "2012-07-05T06:07:09-07:00"},
    };
    testing_support::ScopedEnvironment environment;
    for (const auto& c : cases) {
        environment.set("TZ", c.zone);
        // The C library keeps the zone it has read, so a changed TZ takes effect for certain only
        // after this call.
        tzset();
        // The added 999 ms must be cut off, not rounded up to the next second.
        EXPECT_EQ(SOAP::toSoap(c.date + milliseconds(999)), c.text) << c.zone;
    }
    environment.unset("TZ");
    // Reads the zone once more, or later tests would still run in that of the last case.
    tzset();
}

TEST(SOAPTest, ReadsTheFirstNineteenCharactersAsUTC) {
    const SOAP::Date expected = sys_days(year(2013) / May / 6) + hours(7) + minutes(8) + seconds(9);
    // The form is strict up to the seconds: the "T" is needed, and 31 February is refused although
    // its digits fit. An offset of +02:00 does not move the time, so 07:08:09 stays as written.
    struct Case {
        std::optional<std::string> text;
        bool readable;
    } cases[] = {
        {"2013-05-06T07:08:09", true},
        {"2013-05-06T07:08:09.1234567+02:00", true},  // fraction and zone are ignored
        {"2013-05-06T07:08:09Z", true},
        {"2013-05-06", false},
        {"2013-05-06 07:08:09", false},
        {"2013-02-31T07:08:09", false},
        {"yyyy-05-06T07:08:09", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto date = SOAP::dateFromUTCText(c.text);
        EXPECT_EQ(date.has_value(), c.readable) << c.text.value_or("(none)");
        if (date) {
            EXPECT_EQ(*date, expected);
        }
    }
}

TEST(SOAPTest, WritesListsOfTextsAsEscapedElements) {
    // An empty list gives no text at all, not an empty element. Between elements stands a line
    // break, with none after the last.
    EXPECT_EQ(SOAP::toSoapWithTag(std::vector<std::string>{}, "filePath"), "");
    EXPECT_EQ(SOAP::toSoapWithTag(std::vector<std::string>{"/a&b", "/c<d"}, "filePath"),
              "<filePath>/a&amp;b</filePath>\n<filePath>/c&lt;d</filePath>");
}

TEST(URLTextTest, EncodesValuesAndKeepsCallersOutOfReservedKeys) {
    EXPECT_EQ(URLText::percentEncode("dev 1&mode=x/\xC3\xA9"), "dev%201%26mode%3Dx%2F%C3%A9");
    // The query is split at "&", empty pieces and those with a reserved key are dropped, and the
    // rest is encoded again. An escape such as "%41" is kept, while a stray "%" becomes "%25". A
    // ";" becomes "%3B", so a server that splits there too finds no second key.
    struct Case {
        std::string query;
        std::string sanitized;
    } cases[] = {
        {"action=upgrade&location=PORTAL", "action=upgrade&location=PORTAL"},
        {"mode=evil&a=1&random=5", "a=1"},
        // Keys a web server reads as a reserved one, after unescaping and trimming.
        {"%6Dode=evil&b=2", "b=2"},
        {"%20mode=evil&+mode=evil&mode%09=evil&b=2", "b=2"},
        {"MODE=evil&mode[]=evil&mode%00x=evil&Random=1&b=2", "b=2"},
        {"a=1;mode=evil", "a=1%3Bmode=evil"},
        {"modes=1&my mode=2", "modes=1&my%20mode=2"},
        {"a=x y#frag&&b=%41", "a=x%20y%23frag&b=%41"},
        {"a=100%", "a=100%25"},
        {"", ""},
    };
    // The caller names the reserved keys. They match as whole names, so "modes" and "my mode"
    // stay.
    for (const auto& c : cases)
        EXPECT_EQ(URLText::sanitizedQuery(c.query, {"mode", "random"}), c.sanitized) << c.query;
}
