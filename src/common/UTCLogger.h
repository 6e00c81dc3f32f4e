#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/UTCDayChangeDetector.h"

// Writes one line per text to standard output, prefixed with the UTC time, the process name,
// the process id and the thread, and keeps standard output and standard error pointed at the
// current UTC day's log file: a new day, or a file that was deleted or moved away, makes the
// next write reopen the right file.
//
// A line is written at once, or, when its caller says it may wait (the chatter of every step of
// every upload), held for at most `holdFor` and written with the lines that came meanwhile: one
// write, and one look at whether the file is still linked, for all of them rather than for each.
// A line written at once writes those held before it first, so the file keeps the lines' order.
// Held lines are written by a thread of the logger's own (started with the first of them), at
// the program's normal exit, and by the logger's destructor; a kill loses at most `holdFor` of
// them. The shared logger writes what it holds before a fork; a child made by fork writes its
// own lines at once and leaves any its parent held to the parent.
class UTCLogger {
  public:
    enum class Delivery {
        kAtOnce,
        kSoon,  // within the logger's holdFor
    };
    static constexpr std::chrono::milliseconds kHoldFor{50};

    // The shared logger, made when the program loads; it writes what it holds at exit.
    static UTCLogger& defaultLogger();

    explicit UTCLogger(UTCDayChangeDetector::Clock clock = std::chrono::system_clock::now,
                       std::chrono::milliseconds holdFor = kHoldFor);
    ~UTCLogger();
    UTCLogger(const UTCLogger&) = delete;
    UTCLogger& operator=(const UTCLogger&) = delete;

    void logString(std::string_view text, Delivery delivery = Delivery::kAtOnce);
    // One line of the pieces one after the other, with no text made of them first.
    void logString(std::initializer_list<std::string_view> pieces, Delivery delivery);
    // Writes the lines held now.
    void flush();
    void detectFailureAndFixLogFile();

    // "<time> <process>[<pid>:<thread>] " for the given moment, the calling thread.
    static std::string prefix(UTCDayChangeDetector::TimePoint now);

  private:
    // All under the process's one log lock.
    bool holds() const;
    void writeHeld();
    void fixUnlinkedLogFile();
    void writeLaterOn();

    UTCDayChangeDetector::Clock clock_;
    UTCDayChangeDetector utcDayChangeDetector_;
    const std::chrono::milliseconds holdFor_;
    std::string held_;
    std::thread writer_;
    std::condition_variable lineHeld_;
    unsigned writerForks_ = 0;
    bool stopping_ = false;
};

// Hands one text to the shared UTC logger, written at once.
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
