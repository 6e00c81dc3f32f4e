#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVSoapSerializeProtocol.h"
#include "common/FileDate.h"

// The SOAP groups of the date and list types: how values are written into envelopes and how
// the service's dates are read back.
namespace SOAP {

using Date = FileDate::Date;

// "yyyy-MM-ddTHH:mm:ss" in local time followed by the local zone's offset from UTC at that
// date (LocalDateText), such as "2012-03-05T14:07:09+01:00" and "2012-07-01T14:00:00+02:00" in
// Berlin: the service keeps the instant the text names.
std::string toSoap(Date date);

// One element per item, joined by line feeds; "" for an empty list.
std::string toSoapWithTag(const std::vector<std::string>& texts, const std::string& tag);
std::string toSoapWithTag(const std::vector<std::shared_ptr<const STVSoapSerializeProtocol>>& items,
                          const std::string& tag);

// The service's date texts: the first 19 characters as "yyyy-MM-ddTHH:mm:ss" in UTC; nothing
// when the text is missing, shorter or does not match.
std::optional<Date> dateFromUTCText(const std::optional<std::string>& text);

}  // namespace SOAP
