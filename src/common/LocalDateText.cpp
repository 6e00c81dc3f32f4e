#include "common/LocalDateText.h"

#include <cstdio>

namespace LocalDateText {

std::string format(time_t date) {
    struct tm local {};
    localtime_r(&date, &local);
    // The text carries whole minutes of offset; an offset with seconds (a zone's local mean
    // time before standard time, such as -07:52:58) shows the time at the offset written, so
    // the text still names the date's instant.
    const long offset = local.tm_gmtoff / 60 * 60;
    const time_t shifted = date + offset;
    struct tm fields {};
    gmtime_r(&shifted, &fields);
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                  fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                  fields.tm_min, fields.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return text;
}

}  // namespace LocalDateText
