#include "agent/client/URLText.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace URLText {

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

void appendEscape(std::string& out, unsigned char c) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%%%02X", c);
    out += buffer;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// One "key=value" part with what may not stand in a query escaped. ";" is escaped as well:
// some servers split queries at it, which would let a part carry a second key.
std::string sanitizedPart(const std::string& part) {
    static const std::string allowedPunctuation = "-._~!$'()*+,=:@/?";
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        auto c = static_cast<unsigned char>(part[i]);
        if (c == '%' && i + 2 < part.size() && isHex(part[i + 1]) && isHex(part[i + 2]))
            out += part[i];
        else if (std::isalnum(c) ||
                 (c < 0x80 && allowedPunctuation.find(static_cast<char>(c)) != std::string::npos))
            out += part[i];
        else
            appendEscape(out, c);
    }
    return out;
}

// The key of a "key=value" part as a web server reads it: unescaped ("+" a blank), cut at a
// NUL or an opening bracket ("mode[]" is "mode" to some), without surrounding blanks, and
// compared without case.
std::string serverKey(const std::string& part) {
    std::string key = percentDecode(part.substr(0, part.find('=')));
    key = key.substr(0, key.find_first_of(std::string("[\0", 2)));
    const char* blanks = " \t\r\n\v\f";
    size_t first = key.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    key = key.substr(first, key.find_last_not_of(blanks) + 1 - first);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

std::string percentEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c))
            out += static_cast<char>(c);
        else
            appendEscape(out, c);
    }
    return out;
}

std::string sanitizedQuery(const std::string& query, const std::set<std::string>& reservedKeys) {
    std::string out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (reservedKeys.count(serverKey(part))) continue;
        if (!out.empty()) out += '&';
        out += sanitizedPart(part);
    }
    return out;
}

}  // namespace URLText
