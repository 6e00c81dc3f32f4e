/*
 * Maps port names to D-Bus names and back, and checks member and error names against the bus's
 * rules. Both directions split at the dots and treat each element alone, so a dot is never
 * escaped. The way back decodes and then escapes again to confirm the spelling. The functions keep
 * no state and report failure through an empty optional or false.
 */
#include "platform/ipc/BusName.h"

#include <cstddef>
#include <cstdint>

namespace platform::ipc {
namespace {

constexpr std::size_t kMaximalNameLength = 255;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool staysAsIs(char c, bool first) {
    return isLetter(c) || (!first && (isDigit(c) || c == '-'));
}

void appendEscapedElement(std::string& out, std::string_view element) {
    if (element.empty()) {
        out += '_';
        return;
    }
    for (std::size_t i = 0; i < element.size(); ++i) {
        char c = element[i];
        if (staysAsIs(c, i == 0)) {
            out += c;
        } else {
            // Unsigned first, since char may be signed and a negative value would give a negative
            // table index. Byte 0xC3 becomes "_C3".
            auto byte = static_cast<std::uint8_t>(c);
            out += '_';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        }
    }
}

// Lower-case digits are refused, since escaping writes upper-case ones only.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescapedElement(std::string_view element) {
    // A lone underscore stands for an empty element; it would otherwise fail as a cut-off escape.
    if (element == "_") return std::string();
    std::string out;
    for (std::size_t i = 0; i < element.size(); ++i) {
        if (element[i] != '_') {
            out += element[i];
            continue;
        }
        // Both digits must be present: in "_5" the index is 0 and 0 + 2 reaches the size 2, so it
        // is refused.
        if (i + 2 >= element.size()) return std::nullopt;
        int high = hexValue(element[i + 1]);
        int low = hexValue(element[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<std::string> busNameForPortName(std::string_view portName) {
    std::string out;
    std::size_t elements = 0;
    std::size_t start = 0;
    while (true) {
        // For the last element end is npos, and substr cuts the oversized length down to what
        // remains.
        std::size_t end = portName.find('.', start);
        if (elements > 0) out += '.';
        appendEscapedElement(out, portName.substr(start, end - start));
        ++elements;
        // Checked per element, so an overlong name stops early.
        if (out.size() > kMaximalNameLength) return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (elements < 2) return std::nullopt;
    return out;
}

// The final comparison also refuses names that decode well: "a._41" gives "a.A", which escapes to
// "a.A" and not back to "a._41". Names with fewer than two elements fail there too.
std::optional<std::string> portNameForBusName(std::string_view busName) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = busName.find('.', start);
        auto element = unescapedElement(busName.substr(start, end - start));
        if (!element) return std::nullopt;
        if (start > 0) out += '.';
        out += *element;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Only the one spelling that escaping makes counts, so that the mapping stays one to one.
    if (busNameForPortName(out) != busName) return std::nullopt;
    return out;
}

bool isValidMemberName(std::string_view name) {
    if (name.empty() || name.size() > kMaximalNameLength || isDigit(name[0])) return false;
    for (char c : name) {
        if (!isLetter(c) && !isDigit(c) && c != '_') return false;
    }
    return true;
}

bool isValidErrorName(std::string_view name) {
    if (name.size() > kMaximalNameLength) return false;
    std::size_t elements = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find('.', start);
        // An empty element fails this check, so "a..b" and a trailing dot are refused.
        if (!isValidMemberName(name.substr(start, end - start))) return false;
        ++elements;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return elements >= 2;
}

}  // namespace platform::ipc
