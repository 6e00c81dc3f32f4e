/*
 * Escapes and unescapes text for XML, checks it against the characters XML 1.0 permits, and makes
 * undisplayable bytes readable. The functions share no state, and each builds its result in one
 * pass over the bytes. Escaping leaves characters that XML forbids as they are, so a text from
 * outside has to pass the validity check or the replacement as well. Those two share one character
 * rule and leave the UTF-8 decoding to the platform helpers.
 */
#include "platform/XML.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/Utf8.h"

namespace XML {

std::string stringByEscapingForXML(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // A reader turns a written carriage return (and CR LF) into a line feed, and tabs
            // and line breaks in attribute values into spaces; as references they stay.
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

// Expects a code point that readNumericReference has accepted: at most 0x10FFFF and no surrogate.
// The lead byte carries the top bits and each following byte six more, so 0x20AC becomes E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads one numeric reference body ("#38" or "#x26"); nothing when it is not one.
bool readNumericReference(const std::string& body, std::uint32_t& value) {
    if (body.size() < 2 || body[0] != '#') return false;
    bool hex = body[1] == 'x' || body[1] == 'X';
    size_t i = hex ? 2 : 1;
    // "#x" alone has no digits and is refused here; "#" alone already failed the size test.
    if (i >= body.size()) return false;
    std::uint64_t v = 0;
    for (; i < body.size(); ++i) {
        char c = body[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Testing after each digit keeps v small, so a reference with very many digits cannot
        // overflow it.
        if (v > 0x10FFFF) return false;
    }
    // Surrogate halves are not characters and have no valid UTF-8 form.
    if (v >= 0xD800 && v <= 0xDFFF) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// Decoded output is never scanned again, so "&amp;lt;" yields "&lt;" and not "<". Anything that is
// not a known reference is copied unchanged.
std::string stringByUnEscapingFromXML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t end = text.find(';', i + 1);
        if (end == std::string::npos) {
            out += text[i];
            continue;
        }
        std::string body = text.substr(i + 1, end - i - 1);
        std::uint32_t value = 0;
        if (body == "amp")
            out += '&';
        else if (body == "lt")
            out += '<';
        else if (body == "gt")
            out += '>';
        else if (body == "quot")
            out += '"';
        else if (body == "apos")
            out += '\'';
        else if (readNumericReference(body, value))
            appendUTF8(out, value);
        else {
            // Copies just the ampersand and resumes right after it, so a real reference further on
            // is still found: in "a & b &lt;" the body " b &lt" is unknown, yet the later "&lt;"
            // still becomes "<".
            out += text[i];
            continue;
        }
        // Moves to the semicolon; the loop's increment then steps past it.
        i = end;
    }
    return out;
}

namespace {

// The characters XML 1.0 allows in a document.
bool allowedInXML(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

}  // namespace

bool isValidXMLText(const std::string& text) {
    // Most texts are printable ASCII, which needs no decoding.
    bool printableASCII = std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80;
    });
    // Tabs and line breaks fail the quick test but pass the full one.
    return printableASCII || platform::isStrictUtf8(text, allowedInXML);
}

std::string stringByReplacingInvalidCharacters(const std::string& text) {
    return platform::replacingInvalidUtf8(text, allowedInXML);
}

std::string printableText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is written as \x5C, so a backslash in the output always starts an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two digits and the terminating null.
            char buffer[5];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        }
    }
    return out;
}

}  // namespace XML
