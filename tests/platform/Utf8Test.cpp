#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string replacements(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += kReplacement;
    return out;
}

// Refuses controls but tab, and the non-character U+FFFE.
bool noControls(std::uint32_t point) {
    return (point >= 0x20 || point == '\t') && point != 0xFFFE;
}

struct Case {
    const char* name;
    std::string text;
    bool (*accept)(std::uint32_t);
    std::string replaced;
};

}  // namespace

// Every byte that begins no acceptable character becomes one U+FFFD and decoding resumes at the
// next byte, so a bad sequence of n bytes gives n replacements.
TEST(Utf8Test, ReplacesEachByteThatBeginsNoAcceptableCharacter) {
    const Case cases[] = {
        {"valid", "caf\xC3\xA9 \xF0\x9F\x93\x81", nullptr, "caf\xC3\xA9 \xF0\x9F\x93\x81"},
        {"nul and controls pass", std::string("a\0\x07", 3), nullptr, std::string("a\0\x07", 3)},
        {"latin-1", "\xE9t\xE9", nullptr, kReplacement + "t" + kReplacement},
        {"overlong", "\xC0\xAF/", nullptr, replacements(2) + "/"},
        {"surrogate", "\xED\xA0\x80", nullptr, replacements(3)},
        {"past U+10FFFF", "\xF4\x90\x80\x80", nullptr, replacements(4)},
        {"truncated", "cut \xE2\x82", nullptr, "cut " + replacements(2)},
        {"lead before a new character", "\xE2\x41", nullptr, kReplacement + "A"},
        {"refused control", "bell\x07\t", noControls, "bell" + kReplacement + "\t"},
        {"refused three-byte character", "\xEF\xBF\xBEx", noControls, replacements(3) + "x"},
        {"empty", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::replacingInvalidUtf8(c.text, c.accept), c.replaced);
        EXPECT_EQ(platform::isStrictUtf8(c.text, c.accept), c.replaced == c.text);
    }
}
