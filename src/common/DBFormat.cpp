/*
 * Passes both conversions to one formatter, built on first use and kept until the process ends.
 */
#include "common/DBFormat.h"

#include "common/STVDatabaseDateFormatter.h"

namespace DBFormat {
namespace {

const STVDatabaseDateFormatter& sharedFormatter() {
    static const STVDatabaseDateFormatter formatter;
    return formatter;
}

}  // namespace

std::string dbFormat(FileDate::Date date) {
    // A date the formatter has no text for becomes an empty string.
    return sharedFormatter().databaseDateStringFromDate(date).value_or("");
}

std::optional<FileDate::Date> dateWithDBFormat(const std::string& text) {
    return sharedFormatter().dateFromDatabaseDateString(text);
}

}  // namespace DBFormat
