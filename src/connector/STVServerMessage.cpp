/*
 * Converts service messages to and from dictionaries and makes their URL texts fit to parse.
 * messageWithDictionary and serializeToDictionary handle the full form, fromDictionary and
 * dictionaryRepresentation the smaller one; both forms share their keys. Both readers store the
 * URL through setUrl, so url_ is either unset or a result of urlFromText. The Safe readers turn
 * entries of the wrong kind into unset fields or zeros, which is why reading needs no error path
 * of its own.
 */
#include "connector/STVServerMessage.h"

#include "connector/Safe.h"

using platform::Value;

namespace {

constexpr const char* kDefaultTitle = "Stovari";

// Written out by hand because the standard isalpha depends on the locale and is undefined for
// negative char values.
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved and reserved characters of a URL; '%' and '#' are handled apart.
bool mayStandInURL(char c) {
    constexpr std::string_view kOthers = "-._~:/?[]@!$&'()*+,;=";
    return isAsciiLetter(c) || isAsciiDigit(c) || (c != '\0' && kOthers.find(c) != kOthers.npos);
}

// Whether the text before the first ':' that comes ahead of any '/', '?' or '#' is a
// well-formed scheme; texts without such a ':' are relative references.
bool hasValidSchemeIfAny(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos ||
        url.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
        return true;
    }
    // An empty scheme, as in ":x", is refused before url[0] is taken for its first letter.
    if (colon == 0 || !isAsciiLetter(url[0])) return false;
    for (char c : url.substr(1, colon - 1)) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> STVServerMessage::urlFromText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url;
    bool seenFragment = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // False at first for '%' and '#', which the branches below decide: "100%" becomes
        // "100%25", while "%41" stays as it is.
        bool keep = mayStandInURL(c);
        if (c == '%') {
            // An existing escape stays; a lone percent sign is escaped itself.
            keep = i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]);
        } else if (c == '#') {
            // Only the first one starts the fragment; a fragment cannot hold another.
            keep = !seenFragment;
            // Set after keep was decided, so the first '#' stays and later ones are escaped:
            // "a#b#c" becomes "a#b%23c".
            seenFragment = true;
        }
        if (keep) {
            url += c;
        } else {
            // char may be signed, and a negative value would index outside kHex. The two bytes of
            // "é", C3 and A9, come out as "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0xF];
        }
    }
    // The scheme is checked on the escaped text, so a bad character in it shows up as '%': "my
    // scheme:x" has become "my%20scheme:x" and is refused.
    if (url.empty() || !hasValidSchemeIfAny(url)) return std::nullopt;
    return url;
}

std::string STVServerMessage::title() const {
    return title_.value_or(kDefaultTitle);
}

void STVServerMessage::setUrl(const std::optional<std::string>& url) {
    url_ = url ? urlFromText(*url) : std::nullopt;
}

STVServerMessage STVServerMessage::messageWithDictionary(const Value& dictionary) {
    STVServerMessage message;
    if (!dictionary.isDictionary()) return message;
    message.title_ = Safe::optionalStringForKey(dictionary, kTitleKey);
    if (const std::string* url = Safe::stringForKey(dictionary, kURLKey)) message.setUrl(*url);
    message.maxIdleSeconds_ = Safe::unsignedForKey(dictionary, kMaxIdleSecondsKey);
    // HTML is accepted as data only; a text under this key leaves html_ unset.
    if (const Value* html = dictionary.find(kHTMLKey); html && html->isData()) {
        message.html_ = *html->asData();
    }
    message.windowHeight_ = Safe::unsignedForKey(dictionary, kWindowHeightKey);
    message.windowWidth_ = Safe::unsignedForKey(dictionary, kWindowWidthKey);
    message.windowPositioning_ = Safe::optionalStringForKey(dictionary, kWindowPositioningKey);
    return message;
}

Value STVServerMessage::serializeToDictionary() const {
    Value dictionary = Value::Dictionary{};
    // Writes the default title when none is set, so after a round trip through this form the title
    // counts as set. dictionaryRepresentation keeps it unset.
    dictionary.set(kTitleKey, title());
    // An empty optional string converts to an empty optional Value, so an unset URL adds no key.
    Safe::safeSetObject(dictionary, url_, kURLKey);
    if (html_) dictionary.set(kHTMLKey, *html_);
    Safe::safeSetObject(dictionary, windowPositioning_, kWindowPositioningKey);
    dictionary.set(kWindowWidthKey, windowWidth_);
    dictionary.set(kWindowHeightKey, windowHeight_);
    dictionary.set(kMaxIdleSecondsKey, maxIdleSeconds_);
    return dictionary;
}

// Tells a non-dictionary apart from an empty one, which messageWithDictionary does not. HTML and
// window fields keep their defaults even when the dictionary has them.
std::optional<STVServerMessage> STVServerMessage::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return std::nullopt;
    STVServerMessage message;
    message.title_ = Safe::optionalStringForKey(dictionary, kTitleKey);
    if (const std::string* url = Safe::stringForKey(dictionary, kURLKey)) message.setUrl(*url);
    message.maxIdleSeconds_ = Safe::unsignedForKey(dictionary, kMaxIdleSecondsKey);
    return message;
}

Value STVServerMessage::dictionaryRepresentation() const {
    Value dictionary = Value::Dictionary{};
    // Takes the stored field rather than title(), so the default never gets into this form.
    Safe::safeSetObject(dictionary, title_, kTitleKey);
    Safe::safeSetObject(dictionary, url_, kURLKey);
    dictionary.set(kMaxIdleSecondsKey, maxIdleSeconds_);
    return dictionary;
}
