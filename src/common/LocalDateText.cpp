#include "common/LocalDateText.h"

#include <cstdio>

namespace LocalDateText {

std::string format(time_t date, time_t offsetAt) {
    struct tm local {};
    localtime_r(&date, &local);
    struct tm atOffset {};
    localtime_r(&offsetAt, &atOffset);
    long offset = atOffset.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, sign, offset / 3600, (offset % 3600) / 60);
    return text;
}

}  // namespace LocalDateText
