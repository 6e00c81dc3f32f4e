/*
 * Finds the computer's display name and puts text in upper case. The name is the last matching
 * entry of a machine-info file, unquoted, or what gethostname reports when that gives nothing.
 * Upper-casing goes character by character through the C library's wide-character calls, under a
 * UTF-8 locale set on the calling thread, or covers ASCII letters only when that locale can't be
 * made.
 */
#include "platform/ComputerName.h"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>
#include <cstring>
#include <fstream>

namespace platform {

namespace {

// A value of an environment-style file: plain, or in single or double quotes (backslash
// escapes inside double quotes and in plain values).
std::string unquote(const std::string& raw) {
    std::string value;
    char quote = 0;
    size_t i = 0;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) quote = raw[i++];
    for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (quote && c == quote) break;
        // Inside single quotes a backslash is an ordinary character. Elsewhere the character after
        // it is taken literally, even a quote: "a\"b" gives a"b. A backslash that ends the text
        // stays.
        if (c == '\\' && quote != '\'' && i + 1 < raw.size()) c = raw[++i];
        value += c;
    }
    if (!quote) {
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    return value;
}

locale_t utf8Locale() {
    // Made once and never freed; a failure is kept too, so callers must check for null.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

std::string asciiUpperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

std::string ComputerName::localizedNameFrom(const std::string& machineInfoPath) {
    std::ifstream in(machineInfoPath);
    std::string line;
    std::string pretty;
    while (std::getline(in, line)) {
        const std::string key = "PRETTY_HOSTNAME=";
        // A later entry replaces an earlier one, and an empty one brings back the host name.
        if (line.rfind(key, 0) == 0) pretty = unquote(line.substr(key.size()));
    }
    if (!pretty.empty()) return pretty;
    // Zero-filled and passed one byte short, so a name that is cut off still ends in a null.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

std::string ComputerName::localizedName() {
    return localizedNameFrom("/etc/machine-info");
}

std::string ComputerName::upperCase(const std::string& text) {
    locale_t locale = utf8Locale();
    if (!locale) return asciiUpperCase(text);
    // The conversions follow the thread's locale: UTF-8 for this call only.
    locale_t previous = uselocale(locale);
    std::string result;
    mbstate_t in{};
    for (size_t i = 0; i < text.size();) {
        wchar_t wide = 0;
        size_t used = mbrtowc(&wide, text.data() + i, text.size() - i, &in);
        // Zero means a null character was read: without this branch, `i` would not move on.
        if (used == size_t(-1) || used == size_t(-2) || used == 0) {
            // Not UTF-8 here: ASCII letters still change, other bytes stay as they are.
            result += asciiUpperCase(text.substr(i, 1));
            in = mbstate_t{};
            ++i;
            continue;
        }
        wint_t upper = towupper(static_cast<wint_t>(wide));
        char bytes[MB_LEN_MAX];
        mbstate_t out{};
        size_t written = wcrtomb(bytes, static_cast<wchar_t>(upper), &out);
        // The upper-case letter can't be encoded, so the original bytes are kept.
        if (written == size_t(-1)) {
            result.append(text, i, used);
        } else {
            result.append(bytes, written);
        }
        // Moves by the bytes read, not written: the two cases of a letter may differ in length.
        i += used;
    }
    uselocale(previous);
    return result;
}

}  // namespace platform
