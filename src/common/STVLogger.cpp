#include "common/STVLogger.h"

#include "common/UTCLogger.h"
#include "platform/FileFacts.h"

STVLogger& STVLogger::defaultLogger() {
    static STVLogger logger;
    return logger;
}

void STVLogger::create() {
    UTCLog("Log was created");
}

void STVLogger::logWithLevel(unsigned level, const std::string& /*deviceId*/,
                             const std::string& message, bool /*includeBacktrace*/) {
    UTCLog("[" + levelToString(level) + "] " + message);
}

std::string STVLogger::levelToString(unsigned level) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                        "ALERT", "ERROR", "CRASH"};
    return level < std::size(names) ? names[level] : "";
}

std::vector<std::string> STVLogger::backtrace() {
    return platform::files::backtrace(128);
}
