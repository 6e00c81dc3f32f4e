/*
 * Turns dates, texts and serialisable items into envelope text, and reads the service's UTC dates
 * back. Writing names local time with its offset, while reading takes plain UTC digits, so the two
 * directions do not use the same format. The functions share no state.
 */
#include "agent/client/SOAP.h"

#include <time.h>

#include "common/LocalDateText.h"
#include "platform/XML.h"

namespace SOAP {

std::string toSoap(Date date) {
    // The whole second the date lies in (the system clock's own conversion would go through
    // nanoseconds, which end in 2262).
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch());
    return LocalDateText::format(static_cast<time_t>(seconds.count()));
}

std::string toSoapWithTag(const std::vector<std::string>& texts, const std::string& tag) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += '\n';
        out += "<" + tag + ">" + XML::stringByEscapingForXML(texts[i]) + "</" + tag + ">";
    }
    return out;
}

std::string toSoapWithTag(const std::vector<std::shared_ptr<const STVSoapSerializeProtocol>>& items,
                          const std::string& tag) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        // Missing items are skipped. The separator hangs on a flag rather than the index, so a
        // missing first item leaves no blank line.
        if (!item) continue;
        if (!first) out += '\n';
        first = false;
        out += item->toSoapWithTag(tag);
    }
    return out;
}

std::optional<Date> dateFromUTCText(const std::optional<std::string>& text) {
    // Characters after the nineteenth, such as a fraction or a zone mark, are ignored.
    if (!text || text->size() < 19) return std::nullopt;
    const std::string& t = *text;
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    for (int i = 0; i < 19; ++i) {
        bool digit = t[i] >= '0' && t[i] <= '9';
        if (pattern[i] == 'd' ? !digit : t[i] != pattern[i]) return std::nullopt;
    }
    auto number = [&](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    struct tm parts {};
    // struct tm counts years from 1900 and months from 0: "2012-03" becomes 112 and 2.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 59)
        return std::nullopt;
    // timegm rewrites parts in place, so the read values are kept for comparison. Month "00"
    // becomes -1, passes the range test above, comes back as 11 and is refused below.
    int month = parts.tm_mon, day = parts.tm_mday;
    time_t seconds = timegm(&parts);
    // timegm normalises 31 February into March; such a text does not match the pattern.
    if (parts.tm_mon != month || parts.tm_mday != day) return std::nullopt;
    return Date(std::chrono::seconds(seconds));
}

}  // namespace SOAP
