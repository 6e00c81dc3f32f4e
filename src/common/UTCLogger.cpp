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
#include <limits>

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

// Children made by fork so far, counted in each child. The shared logger's held lines are
// written before a fork (a parent may end at once after it, as one that goes into the
// background does), and the log lock is held across it, so that a child never starts with it
// taken by a thread it does not have.
std::atomic<unsigned> forks{0};

unsigned forkCount() {
    [[maybe_unused]] static const int counted = pthread_atfork(
        [] {
            UTCLogger::defaultLogger().flush();
            classLock().lock();
        },
        [] { classLock().unlock(); },
        [] {
            forks.fetch_add(1, std::memory_order_relaxed);
            classLock().unlock();
        });
    return forks.load(std::memory_order_relaxed);
}

// The process's id and the calling thread's, asked of the kernel once a thread rather than for
// every line (a line is written for every step of every upload); a child made by fork asks
// again.
// They are kept as the line's text, "[<process>:<thread in hex>] ", made with them.
struct CallerIds {
    unsigned forks = ~0U;
    char text[48] = {};
    std::size_t length = 0;
};

const CallerIds& callerIds() {
    thread_local CallerIds ids;
    const unsigned now = forkCount();
    if (ids.forks != now) {
        ids.forks = now;
        const int length =
            std::snprintf(ids.text, sizeof ids.text, "[%d:%x] ", static_cast<int>(getpid()),
                          static_cast<unsigned>(gettid()));
        ids.length = length > 0 ? static_cast<std::size_t>(length) : 0;
    }
    return ids;
}

// Appends the prefix of a line written now by the calling thread. The date and time of the
// second are made once a second and thread.
void appendPrefix(std::string& line, UTCDayChangeDetector::TimePoint now) {
    using namespace std::chrono;
    struct Second {
        std::time_t at = std::numeric_limits<std::time_t>::min();
        char text[32] = {};
        std::size_t length = 0;
    };
    thread_local Second second;
    const std::time_t at = system_clock::to_time_t(now);
    if (at != second.at) {
        second.at = at;
        const std::tm calendar = utcCalendar(now);
        second.length =
            std::strftime(second.text, sizeof second.text, "%Y-%m-%d %H:%M:%S", &calendar);
    }
    auto milliseconds =
        duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (milliseconds < 0) milliseconds += 1000;
    // ".mmm ", without a format: the prefix is made for every line.
    const char rest[] = {'.', static_cast<char>('0' + milliseconds / 100),
                         static_cast<char>('0' + milliseconds / 10 % 10),
                         static_cast<char>('0' + milliseconds % 10), ' '};
    const auto& caller = callerIds();
    line.append(second.text, second.length);
    line.append(rest, sizeof rest);
    line.append(program_invocation_short_name);
    line.append(caller.text, caller.length);
}

// Past this many bytes held, the lines are written by the one who adds to them.
constexpr std::size_t kMostHeld = 64 * 1024;

}  // namespace

UTCLogger& UTCLogger::defaultLogger() {
    // Never destroyed: code that runs while the program ends may still log. What it holds is
    // written at the normal exit, and every line after that at once.
    static UTCLogger* logger = [] {
        auto* made = new UTCLogger();
        std::atexit([] {
            UTCLogger& shared = defaultLogger();
            std::unique_lock lock(classLock());
            shared.writeHeld();
            shared.stopping_ = true;
            lock.unlock();
            shared.lineHeld_.notify_all();
        });
        return made;
    }();
    return *logger;
}

namespace {
// Created while the program loads, before main runs, like the file it writes to.
[[maybe_unused]] UTCLogger& loadedLogger = UTCLogger::defaultLogger();
}  // namespace

UTCLogger::UTCLogger(UTCDayChangeDetector::Clock clock, std::chrono::milliseconds holdFor)
    : clock_(clock),
      utcDayChangeDetector_(std::move(clock)),
      holdFor_(holdFor),
      writerForks_(forkCount()) {}

UTCLogger::~UTCLogger() {
    std::unique_lock lock(classLock());
    stopping_ = true;
    const bool forked = writerForks_ != forkCount();
    if (!forked) writeHeld();
    lock.unlock();
    lineHeld_.notify_all();
    if (!writer_.joinable()) return;
    // A child made by fork has no such thread: only its parent may wait for it.
    if (forked)
        writer_.detach();
    else
        writer_.join();
}

std::string UTCLogger::prefix(UTCDayChangeDetector::TimePoint now) {
    std::string text;
    appendPrefix(text, now);
    return text;
}

void UTCLogger::logString(std::string_view text, Delivery delivery) {
    logString({text}, delivery);
}

void UTCLogger::logString(std::initializer_list<std::string_view> pieces, Delivery delivery) {
    const auto now = clock_();
    std::unique_lock lock(classLock());
    // A child made by fork leaves the lines its parent held to the parent.
    if (writerForks_ != forkCount()) held_.clear();
    if (utcDayChangeDetector_.dayHasBeenChanged()) {
        // The lines of the day before go to its file.
        writeHeld();
        redirectSTDIO(clock_());
    }
    const bool wasHolding = !held_.empty();
    const std::size_t start = held_.size();
    appendPrefix(held_, now);
    for (std::string_view piece : pieces) held_.append(piece);
    if (held_.size() == start || held_.back() != '\n') held_.push_back('\n');

    if (delivery == Delivery::kAtOnce || !holds() || held_.size() >= kMostHeld) {
        writeHeld();
        return;
    }
    if (wasHolding) return;
    if (!writer_.joinable()) {
        writer_ = std::thread([this] { writeLaterOn(); });
        pthread_setname_np(writer_.native_handle(), "log writer");
        return;
    }
    lock.unlock();
    lineHeld_.notify_one();
}

void UTCLogger::flush() {
    std::lock_guard lock(classLock());
    writeHeld();
}

bool UTCLogger::holds() const {
    return holdFor_ > std::chrono::milliseconds::zero() && !stopping_ &&
           writerForks_ == forkCount();
}

void UTCLogger::writeLaterOn() {
    std::unique_lock lock(classLock());
    for (;;) {
        lineHeld_.wait(lock, [this] { return stopping_ || !held_.empty(); });
        if (stopping_) return;
        // The lines that come meanwhile go with the first.
        lineHeld_.wait_for(lock, holdFor_, [this] { return stopping_; });
        if (stopping_) return;
        writeHeld();
    }
}

void UTCLogger::writeHeld() {
    if (held_.empty()) return;
    fixUnlinkedLogFile();
    std::fwrite(held_.data(), 1, held_.size(), stdout);
    std::fflush(stdout);
    // Keeps its room for the next lines.
    held_.clear();
}

void UTCLogger::detectFailureAndFixLogFile() {
    if (utcDayChangeDetector_.dayHasBeenChanged()) {
        redirectSTDIO(clock_());
        return;
    }
    fixUnlinkedLogFile();
}

void UTCLogger::fixUnlinkedLogFile() {
    // A log file is written on while it is still linked (wherever it was moved); one deleted is
    // made again. Asked with one call for every write, rather than by its path.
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
