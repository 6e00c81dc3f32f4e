#pragma once

#include <string>
#include <vector>

enum STVLogLevel : unsigned {
    STVLogLevelTrace = 0,
    STVLogLevelDebug = 1,
    STVLogLevelInfo = 2,
    STVLogLevelWarn = 3,
    STVLogLevelAlert = 4,
    STVLogLevelError = 5,
    STVLogLevelCrash = 6,
};

// The levelled logger every part of the agent logs through: "[<LEVEL>] <message>" lines
// written by the UTC logger. Nothing is filtered by level.
class STVLogger {
  public:
    static STVLogger& defaultLogger();

    // Writes "Log was created"; called once at start-up.
    void create();

    // deviceId: the calling worker's device id, or "" for code that is no worker.
    void logWithLevel(unsigned level, const std::string& deviceId, const std::string& message,
                      bool includeBacktrace);

    // The logger keeps no records, so there is nothing to process.
    void processCachedLogs() {}

    static std::string levelToString(unsigned level);
    static std::vector<std::string> backtrace();
};
