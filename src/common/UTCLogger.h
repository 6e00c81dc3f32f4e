#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/UTCDayChangeDetector.h"

// Writes one line per text to standard output, prefixed with the UTC time, the process name,
// the process id and the thread, and keeps standard output and standard error pointed at the
// current UTC day's log file: a new day, or a file that was deleted or moved away, makes the
// next line reopen the right file.
class UTCLogger {
  public:
    // The shared logger, made when the program loads.
    static UTCLogger& defaultLogger();

    explicit UTCLogger(UTCDayChangeDetector::Clock clock = std::chrono::system_clock::now);

    void logString(std::string_view text);
    void detectFailureAndFixLogFile();

    // "<time> <process>[<pid>:<thread>] " for the given moment, the calling thread.
    static std::string prefix(UTCDayChangeDetector::TimePoint now);

  private:
    UTCDayChangeDetector::Clock clock_;
    UTCDayChangeDetector utcDayChangeDetector_;
};

// Hands one text to the shared UTC logger.
void UTCLog(std::string_view text);

// Where the programs of the current user log: the user's log folder, or the system log folder
// when running as root. Nothing when the user's home cannot be found.
std::optional<std::string> getStovariLogFolder();

// The full path of the day's log file for the current moment: "stdoutput-<yyyy-MM-dd>.log" in
// the log folder.
std::optional<std::string> getStovariLogPath(
    UTCDayChangeDetector::TimePoint now = std::chrono::system_clock::now());

// Points standard output and standard error at the day's log file, both appending.
void redirectSTDIO(UTCDayChangeDetector::TimePoint now = std::chrono::system_clock::now());
