#include "pane/backup/FolderNameOrder.h"

#include <QChar>
#include <cstdint>
#include <string_view>

namespace FolderNameOrder {

namespace {

// Above every Unicode code point, so that a stray byte sorts after every character.
constexpr char32_t kStrayByteBase = 0x110000;

// Reads one character at `at` and moves past it; a stray byte stands for itself.
char32_t nextPoint(std::string_view text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    char32_t point = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, least = 0x10000;
    }
    bool valid = length != 0 && at + length <= text.size();
    for (size_t i = 1; valid && i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        valid = (next & 0xC0) == 0x80;
        point = (point << 6) | (next & 0x3F);
    }
    if (!valid || point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        ++at;
        return kStrayByteBase + lead;
    }
    at += length;
    return point;
}

// The form in which two characters compare: full-width forms as their ordinary ones, then
// case-folded.
char32_t comparable(char32_t point) {
    if (point >= 0xFF01 && point <= 0xFF5E) point = point - 0xFF01 + 0x21;
    if (point == 0x3000) point = 0x20;
    if (point >= kStrayByteBase) return point;
    return QChar::toCaseFolded(point);
}

bool isDigit(char32_t point) {
    return point >= '0' && point <= '9';
}

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool atEnd() const { return at_ >= text_.size(); }
    char32_t peek() const {
        size_t at = at_;
        return comparable(nextPoint(text_, at));
    }
    char32_t next() { return comparable(nextPoint(text_, at_)); }
    // The digits of the run that begins here, leading zeros left out.
    std::u32string number() {
        std::u32string digits;
        while (!atEnd() && isDigit(peek())) {
            char32_t digit = next();
            if (!digits.empty() || digit != '0') digits.push_back(digit);
        }
        return digits;
    }

  private:
    std::string_view text_;
    size_t at_ = 0;
};

int sign(int64_t value) {
    return (value > 0) - (value < 0);
}

}  // namespace

int compare(const std::string& a, const std::string& b) {
    Reader left(a), right(b);
    while (!left.atEnd() && !right.atEnd()) {
        if (isDigit(left.peek()) && isDigit(right.peek())) {
            std::u32string x = left.number(), y = right.number();
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int order = x.compare(y); order != 0) return order;
            continue;
        }
        char32_t x = left.next(), y = right.next();
        if (x != y) return x < y ? -1 : 1;
    }
    if (left.atEnd() != right.atEnd()) return left.atEnd() ? -1 : 1;
    // Equal but for case, width or leading zeros: the bytes decide.
    return sign(a.compare(b));
}

}  // namespace FolderNameOrder
