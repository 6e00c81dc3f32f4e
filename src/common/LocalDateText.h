#pragma once

#include <time.h>

#include <string>

// Dates as the service and the database file names show them: "yyyy-MM-ddTHH:mm:ss" in local
// time followed by the local zone's offset from UTC at that date, such as
// "2012-03-05T14:07:09+01:00" in Berlin and "2012-07-01T14:00:00+02:00" there in summer. The
// offset is the date's own, so the text names the date's instant whatever the season is when
// it is written.
namespace LocalDateText {

std::string format(time_t date);

}  // namespace LocalDateText
