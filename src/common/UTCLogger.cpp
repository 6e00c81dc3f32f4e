#include "common/UTCLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/FileFacts.h"
#include "platform/SystemPaths.h"

namespace {

// One lock for the whole process: lines from every logger and thread go out one at a time.
std::mutex& classLock() {
    static std::mutex lock;
    return lock;
}

std::tm utcCalendar(UTCDayChangeDetector::TimePoint moment) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    return calendar;
}

std::string formatted(const char* format, const std::tm& calendar) {
    char buffer[64];
    size_t length = std::strftime(buffer, sizeof buffer, format, &calendar);
    return std::string(buffer, length);
}

// Created while the program loads, before main runs, like the file it writes to.
[[maybe_unused]] UTCLogger& loadedLogger = UTCLogger::defaultLogger();

}  // namespace

UTCLogger& UTCLogger::defaultLogger() {
    static UTCLogger logger;
    return logger;
}

UTCLogger::UTCLogger(UTCDayChangeDetector::Clock clock)
    : clock_(clock), utcDayChangeDetector_(std::move(clock)) {}

std::string UTCLogger::prefix(UTCDayChangeDetector::TimePoint now) {
    using namespace std::chrono;
    auto milliseconds =
        duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (milliseconds < 0) milliseconds += 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(milliseconds));
    char ids[64];
    std::snprintf(ids, sizeof ids, "[%d:%x] ", static_cast<int>(getpid()),
                  static_cast<unsigned>(gettid()));
    return formatted("%Y-%m-%d %H:%M:%S", utcCalendar(now)) + fraction + " " +
           program_invocation_short_name + ids;
}

void UTCLogger::logString(std::string_view text) {
    std::string line = prefix(clock_());
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    std::lock_guard<std::mutex> guard(classLock());
    detectFailureAndFixLogFile();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void UTCLogger::detectFailureAndFixLogFile() {
    auto current = platform::files::pathOfDescriptor(STDOUT_FILENO);
    if (utcDayChangeDetector_.dayHasBeenChanged()) {
        redirectSTDIO(clock_());
        return;
    }
    if (current) {
        int fd = open(current->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            close(fd);
        } else {
            redirectSTDIO(clock_());
        }
        return;
    }
    auto expected = getStovariLogPath(clock_());
    struct stat info;
    if (!expected || stat(expected->c_str(), &info) != 0) redirectSTDIO(clock_());
}

void UTCLog(std::string_view text) {
    UTCLogger::defaultLogger().logString(text);
}

std::optional<std::string> getStovariLogPath(UTCDayChangeDetector::TimePoint now) {
    std::optional<std::string> folder;
    if (platform::paths::currentUserName() == "root") {
        folder = platform::paths::systemLogs();
    } else {
        folder = platform::paths::userLogs();
    }
    if (!folder) return std::nullopt;
    return *folder + "/stdoutput-" + formatted("%Y-%m-%d", utcCalendar(now)) + ".log";
}

void redirectSTDIO(UTCDayChangeDetector::TimePoint now) {
    auto path = getStovariLogPath(now);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ignored);
    int fd = open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // When the file cannot be opened the streams stay where they were; the next line tries again.
    if (fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}
