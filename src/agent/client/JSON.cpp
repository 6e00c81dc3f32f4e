/*
 * Writes JSON text from single values and turns JSON replies into platform values. The writers
 * return finished fragments, which the array and dictionary writers join unchanged, so a nested
 * message is built from the inside out. For replies, parseReply bounds the nesting before it
 * parses, and valueFromJSON then walks the result recursively.
 */
#include "agent/client/JSON.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "platform/Utf8.h"

namespace JSON {

namespace {

std::string quoted(const std::string& text) {
    // Invalid UTF-8 would make the whole message unreadable; such bytes become U+FFFD.
    std::string valid = platform::replacingInvalidUtf8(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    for (char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // JSON allows no raw characters below 0x20 in a string, so those without a short
                // escape are written as four hex digits. The cast matters where char is signed:
                // UTF-8 bytes from 0x80 up would otherwise compare as negative and be escaped too.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string serializeText(const std::string& text) {
    return quoted(text.empty() ? "temporary" : text);
}

std::string serializeNull() {
    return "\"null\"";
}

std::string serializeNumber(std::int64_t number) {
    return "\"" + std::to_string(number) + "\"";
}

std::string serializeNumber(std::uint64_t number) {
    return "\"" + std::to_string(number) + "\"";
}

std::string serializeBool(bool flag) {
    return flag ? "\"1\"" : "\"0\"";
}

std::string serializeArray(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ',';
        // Elements go in as they stand, so each must already be valid JSON, such as the result of
        // another writer here.
        out += elements[i];
    }
    return out + "]";
}

std::string serializeDictionary(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        // Only the key is quoted and escaped here. Members keep the order given, and repeated keys
        // are not merged.
        out += quoted(members[i].first);
        out += ':';
        out += members[i].second;
    }
    return out + "}";
}

nlohmann::json parseReply(std::string_view text) {
    // Brackets outside strings bound the nesting from above; the parser is not asked at all
    // when they go too deep.
    int depth = 0;
    // Brackets within strings are text, so the scan has to follow the quotes: {"a":"[["} never
    // gets deeper than 1.
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // A backslash also skips the character after it, so that an escaped quote does not end
            // the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Arrays and objects count together: kMaxDepth open ones pass, and one more gives the
            // discarded value.
            if (++depth > kMaxDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The count stops at zero, so stray closing brackets cannot make room for deeper
            // nesting later in the text.
            --depth;
        }
    }
    // With no callback and exceptions turned off, malformed text gives a discarded value instead
    // of a throw.
    return nlohmann::json::parse(text, nullptr, false);
}

platform::Value valueFromJSON(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::boolean:
            return platform::Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return platform::Value(json.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned, so numbers above the int64 maximum
        // arrive here intact.
        case nlohmann::json::value_t::number_unsigned:
            return platform::Value(json.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return platform::Value(json.get<double>());
        case nlohmann::json::value_t::string:
            return platform::Value(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            platform::Value::Array items;
            for (const auto& item : json) items.push_back(valueFromJSON(item));
            return platform::Value(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            platform::Value::Dictionary entries;
            for (const auto& [key, item] : json.items()) entries[key] = valueFromJSON(item);
            return platform::Value(std::move(entries));
        }
        // Null ends up here, and so does a discarded value: whoever must tell a failed parse from
        // a null has to check before converting.
        default:
            return platform::Value();
    }
}

}  // namespace JSON
