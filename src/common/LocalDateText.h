#pragma once

#include <time.h>

#include <string>

// Dates as the service and the database file names show them: "yyyy-MM-ddTHH:mm:ss" in local
// time followed by the local zone's offset from UTC, such as "2012-03-05T14:07:09+02:00".
namespace LocalDateText {

// The offset is the one in effect at offsetAt, which need not be the date's own: messages to
// the service carry the offset of the moment they are written.
std::string format(time_t date, time_t offsetAt);

}  // namespace LocalDateText
