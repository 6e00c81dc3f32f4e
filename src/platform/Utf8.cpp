/*
 * Checks or repairs UTF-8 by walking a text from the front, one character at a time. Both public
 * functions ask the same decoder for a character's length and code point, so they agree on what is
 * valid: one stops at the first failure, the other writes U+FFFD and goes on.
 */
#include "platform/Utf8.h"

#include <cstddef>

namespace platform {

namespace {

// The length of the strict UTF-8 character at text[i], with its code point; 0 when none
// begins there.
std::size_t characterAt(std::string_view text, std::size_t i, std::uint32_t& point) {
    auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
        point = lead;
        length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        point = lead & 0x1F;
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        point = lead & 0x0F;
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        point = lead & 0x07;
        length = 4;
    } else {
        // 80 to BF only continue a character, C0 and C1 could only start overlong forms, and F5
        // upward would pass U+10FFFF.
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<std::uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0 in three bytes and is refused here as overlong; two-byte forms need no
    // such test, since their leads start at C2.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

bool isStrictUtf8(std::string_view text, bool (*accept)(std::uint32_t point)) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t point = 0;
        std::size_t length = characterAt(text, i, point);
        if (length == 0) return false;
        if (accept != nullptr && !accept(point)) return false;
        i += length;
    }
    return true;
}

std::string replacingInvalidUtf8(std::string_view text, bool (*accept)(std::uint32_t point)) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t point = 0;
        std::size_t length = characterAt(text, i, point);
        if (length == 0 || (accept != nullptr && !accept(point))) {
            out += "\xEF\xBF\xBD";
            // One byte only, so a cut-off E2 82 gives two U+FFFD.
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace platform
