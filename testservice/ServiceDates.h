#pragma once

#include <time.h>

#include <optional>
#include <string>

// Dates as the service keeps them: instants, answered in UTC as "yyyy-MM-ddTHH:mm:ss". A
// client writes its dates in its own local time with that date's offset from UTC
// ("yyyy-MM-ddTHH:mm:ss+hh:mm"); the service stores the instant the text names, so the same
// file dated from any zone is answered with the same text.
namespace ServiceDates {

std::string utcText(time_t seconds);
std::string now();

// The client's date text as the UTC text of its instant; nothing when the text is not in the
// client's form or names no date (31 February, an hour 24, an offset past 23:59).
std::optional<std::string> fromClientText(const std::string& text);

}  // namespace ServiceDates
