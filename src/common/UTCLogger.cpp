#include "common/UTCLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/FileContents.h"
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

// The process's id and the calling thread's, asked of the kernel once a thread rather than for
// every line (a line is written for every step of every upload); a child made by fork asks
// again.
std::atomic<unsigned> forks{0};

struct CallerIds {
    unsigned forks = ~0U;
    int process = 0;
    unsigned thread = 0;
};

const CallerIds& callerIds() {
    [[maybe_unused]] static const int counted =
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    thread_local CallerIds ids;
    const unsigned now = forks.load(std::memory_order_relaxed);
    if (ids.forks != now) ids = {now, static_cast<int>(getpid()), static_cast<unsigned>(gettid())};
    return ids;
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
    const auto& caller = callerIds();
    std::snprintf(ids, sizeof ids, "[%d:%x] ", caller.process, caller.thread);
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
    if (utcDayChangeDetector_.dayHasBeenChanged()) {
        redirectSTDIO(clock_());
        return;
    }
    // A log file is written on while it is still linked (wherever it was moved); one deleted is
    // made again. Asked with one call for every line, rather than by its path.
    struct stat facts {};
    if (fstat(STDOUT_FILENO, &facts) == 0 && S_ISREG(facts.st_mode)) {
        if (facts.st_nlink == 0) redirectSTDIO(clock_());
        return;
    }
    auto current = platform::files::pathOfDescriptor(STDOUT_FILENO);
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

std::optional<std::string> getStovariLogFolder() {
    if (platform::paths::currentUserName() == "root") return platform::paths::systemLogs();
    return platform::paths::userLogs();
}

std::optional<std::string> getStovariLogPath(UTCDayChangeDetector::TimePoint now) {
    std::optional<std::string> folder = getStovariLogFolder();
    if (!folder) return std::nullopt;
    return *folder + "/stdoutput-" + formatted("%Y-%m-%d", utcCalendar(now)) + ".log";
}

namespace {

// Logs hold mount points and file names: only their owner may read them. The folders the
// system makes for its logs ("Stovari/Logs" in the user's state folder, "stovari" in the system
// log folder) are walked without following links; the folder above them is the user's or the
// system's and is trusted.
int openLogFile(const std::string& path) {
    const bool forRoot = platform::paths::currentUserName() == "root";
    const std::filesystem::path file(path);
    std::filesystem::path base = file.parent_path();
    for (int level = 0; level < (forRoot ? 1 : 2) && base.has_relative_path(); ++level)
        base = base.parent_path();
    const std::filesystem::path below = file.lexically_relative(base);
    const std::string folderBelow = below.parent_path().string();
    namespace files = platform::files;
    // A missing state folder is made private, as base folders of a user's data are.
    files::openFolder("/", base, {.create = true, .mode = 0700});
    platform::FileDescriptor folder = files::openFolder(
        base, folderBelow, {.create = true, .mode = 0700, .followSymlinks = false});
    struct stat facts {};
    if (!folder.isOpen() || fstat(folder.get(), &facts) != 0) return -1;
    // Folders made by earlier versions were readable by everyone.
    if (facts.st_uid == geteuid() && (facts.st_mode & 077) != 0) fchmod(folder.get(), 0700);
    const std::string name = below.filename().string();
    int fd = openat(folder.get(), name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        close(fd);
        return -1;
    }
    if (facts.st_uid == geteuid() && (facts.st_mode & 077) != 0) fchmod(fd, 0600);
    return fd;
}

}  // namespace

void redirectSTDIO(UTCDayChangeDetector::TimePoint now) {
    auto path = getStovariLogPath(now);
    if (!path) return;
    int fd = openLogFile(*path);
    // When the file cannot be opened the streams stay where they were; the next line tries again.
    if (fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}
