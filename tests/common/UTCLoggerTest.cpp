/*
 * Drives the UTC logger with a clock set by hand and checks day changes, line prefixes and the
 * daily log files. Redirecting standard output would take it away from the test program, so the
 * file tests run their logging in a forked child through inChild and afterwards read the files in
 * the parent. Inside the child the order is fixed: set the clock, build the logger, redirect
 * output, then log. The last two tests cover lines that the logger may hold back for a while.
 */
#include "common/UTCLogger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "TestEnvironment.h"
#include "common/STVLogger.h"

using namespace std::chrono;
using testing_support::SandboxTest;
using TimePoint = UTCDayChangeDetector::TimePoint;

namespace {

// Counts from the calendar day in UTC, so the machine's time zone has no influence: utc(2026, 3,
// 4, 5, 6, 7, 89) is 05:06:07.089 on 4 March.
TimePoint utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
           milliseconds(ms);
}

// A clock the test moves by hand; shared with a forked child through a copy of the value.
struct ManualClock {
    // Atomic, so that the test can move the time while another thread reads it.
    std::shared_ptr<std::atomic<TimePoint::rep>> ticks =
        std::make_shared<std::atomic<TimePoint::rep>>(0);
    void set(TimePoint t) { ticks->store(t.time_since_epoch().count()); }
    UTCDayChangeDetector::Clock clock() const {
        // The returned function shares ownership of the ticks. It sees every later set(), and it
        // stays valid even if the ManualClock is destroyed first.
        auto shared = ticks;
        return [shared] { return TimePoint(TimePoint::duration(shared->load())); };
    }
};

}  // namespace

TEST(UTCDayChangeDetectorTest, ChangesWhenTheClockLeavesTheRememberedDay) {
    ManualClock clock;
    clock.set(utc(2026, 12, 14, 12, 0, 0));
    UTCDayChangeDetector detector(clock.clock());
    // The steps depend on their order, because a reported change also makes the detector remember
    // the new day. After 15 December has been taken over, 10:00 on that day is no change, but
    // 23:00 on the 14th lies before its beginning and is one.
    struct Step {
        TimePoint now;
        bool changed;
    } steps[] = {
        {utc(2026, 12, 14, 0, 0, 0), false},         // start of the same day
        {utc(2026, 12, 14, 23, 59, 59), false},      // its last whole second
        {utc(2026, 12, 14, 23, 59, 59, 500), true},  // after 23:59:59: counts as a change
        {utc(2026, 12, 15, 0, 0, 0, 100), true},     // the new day
        {utc(2026, 12, 15, 10, 0, 0), false},
        {utc(2026, 12, 14, 23, 0, 0), true},  // clock set back
    };
    for (const auto& step : steps) {
        clock.set(step.now);
        EXPECT_EQ(detector.dayHasBeenChanged(), step.changed)
            << step.now.time_since_epoch().count();
    }
    EXPECT_EQ(UTCDayChangeDetector::beginningOfDay(utc(2026, 1, 2, 3, 4, 5)),
              utc(2026, 1, 2, 0, 0, 0));
    // The end is the last whole second, which is why 23:59:59.500 above already counts as outside
    // the day.
    EXPECT_EQ(UTCDayChangeDetector::endOfDay(utc(2026, 1, 2, 3, 4, 5)),
              utc(2026, 1, 2, 23, 59, 59));
}

TEST(UTCLoggerTest, PrefixHoldsUtcTimeProcessAndThread) {
    std::string prefix = UTCLogger::prefix(utc(2026, 3, 4, 5, 6, 7, 89));
    // Milliseconds are padded to three digits, so 89 appears as .089. The process id is decimal
    // and the thread id hexadecimal.
    std::regex expected("2026-03-04 05:06:07\\.089 " + std::string(program_invocation_short_name) +
                        "\\[" + std::to_string(getpid()) + ":[0-9a-f]+\\] ");
    EXPECT_TRUE(std::regex_match(prefix, expected)) << prefix;
}

TEST(UTCLoggerTest, PrefixCarriesTheIdsOfTheThreadAndProcessThatWriteIt) {
    const auto now = utc(2026, 3, 4, 5, 6, 7);
    auto ids = [](int process, pid_t thread) {
        char text[64];
        std::snprintf(text, sizeof text, "[%d:%x] ", process, static_cast<unsigned>(thread));
        return std::string(text);
    };
    // Cuts off the time and program name, leaving the part from the last bracket on, such as
    // "[4660:1234] " for process 4660 in its main thread, since 4660 is 1234 in hexadecimal.
    auto idsOf = [](const std::string& prefix) { return prefix.substr(prefix.rfind('[')); };
    EXPECT_EQ(idsOf(UTCLogger::prefix(now)), ids(getpid(), gettid()));

    std::string another, expected;
    // The process id stays the same here but the thread id differs, so an id remembered for the
    // whole process would show. The join makes both strings ready for the comparison.
    std::thread([&] {
        another = idsOf(UTCLogger::prefix(now));
        expected = ids(getpid(), gettid());
    }).join();
    EXPECT_EQ(another, expected);

    // A child made by fork, from a thread that wrote before, writes its own ids.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sends the logger's ids and the expected ones in one piece. They have the same length
        // when they agree, so the parent can compare the two halves.
        const std::string line = idsOf(UTCLogger::prefix(now)) + ids(getpid(), gettid());
        // _exit skips exit handlers and the flushing of buffers inherited from the parent, so the
        // child does not repeat the parent's output.
        _exit(write(ends[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1);
    }
    // With the parent's write end closed, read returns 0 if the child dies without writing;
    // otherwise it would wait forever.
    close(ends[1]);
    char buffer[256];
    const ssize_t length = read(ends[0], buffer, sizeof buffer);
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(length, 0);
    const std::string written(buffer, size_t(length));
    const auto half = written.size() / 2;
    EXPECT_EQ(written.substr(0, half), written.substr(half));
    // A forked child has a single thread whose id equals its process id.
    EXPECT_EQ(written.substr(0, half), ids(child, child));
}

class UTCLoggerFileTest : public SandboxTest {
  protected:
    // In the fast style the child is a plain fork and carries on with the test's sandbox and
    // captured variables. The threadsafe style would start the program anew and run the test again
    // from its beginning.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    // Runs body in a forked child (it redirects the child's standard output) and expects it
    // to finish normally.
    template <typename Body>
    void inChild(Body body) {
        // Changes to variables in the child do not reach the parent, so a body reports through
        // files or by leaving with another exit code. Objects local to the body, such as its
        // logger, are destroyed before _Exit, which itself runs no destructors.
        EXPECT_EXIT(
            {
                body();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    static std::vector<std::string> linesOf(const std::string& path) {
        std::vector<std::string> lines;
        std::istringstream in(readFile(path));
        // A final newline adds no empty entry, so the number of entries is the number of lines
        // written.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A logger on the clock, at `now`, writing to that day's file.
    static std::unique_ptr<UTCLogger> loggerAt(ManualClock& clock, TimePoint now,
                                               milliseconds holdFor) {
        // Set before the logger is built, so that it starts on the day whose file is opened below;
        // an untouched ManualClock stands at the start of 1970.
        clock.set(now);
        auto logger = std::make_unique<UTCLogger>(clock.clock(), holdFor);
        redirectSTDIO(now);
        return logger;
    }
    static std::string textOf(const std::string& line) {
        // The first "] " closes the ids, so a level stays in the text: "name[12:c] [WARN] m" gives
        // "[WARN] m". A line without a prefix comes back whole and is then visible in the failure
        // message.
        auto end = line.find("] ");
        return end == std::string::npos ? line : line.substr(end + 2);
    }
};

TEST_F(UTCLoggerFileTest, LinesGoToTheDaysFileWithExactlyOneNewline) {
    TimePoint now = utc(2026, 12, 14, 9, 30, 0);
    inChild([&] {
        ManualClock clock;
        clock.set(now);
        UTCLogger logger(clock.clock());
        redirectSTDIO(now);
        // Three calls must give three lines: a missing newline is added, an existing one is not
        // doubled, and an empty text still makes a line of its own.
        logger.logString("Log was created");
        logger.logString("ends with newline\n");
        logger.logString("");
    });
    auto path = getStovariLogPath(now);
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).filename(), "stdoutput-2026-12-14.log");
    auto lines = linesOf(*path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(textOf(lines[0]), "Log was created");
    EXPECT_EQ(textOf(lines[1]), "ends with newline");
    EXPECT_EQ(textOf(lines[2]), "");
    EXPECT_EQ(readFile(*path).back(), '\n');
}

TEST_F(UTCLoggerFileTest, FirstLineOfANewDayOpensTheNewDaysFileAndKeepsTheOld) {
    TimePoint lastDay = utc(2026, 12, 14, 23, 59, 58);
    TimePoint nextDay = utc(2026, 12, 15, 0, 0, 0, 1);
    inChild([&] {
        ManualClock clock;
        clock.set(lastDay);
        UTCLogger logger(clock.clock());
        redirectSTDIO(lastDay);
        logger.logString("late");
        // Nothing redirects the output again after this, so logString itself has to notice the new
        // day and open its file.
        clock.set(nextDay);
        logger.logString("early");
    });
    auto first = linesOf(*getStovariLogPath(lastDay));
    auto second = linesOf(*getStovariLogPath(nextDay));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(textOf(first[0]), "late");
    EXPECT_EQ(textOf(second[0]), "early");
}

TEST_F(UTCLoggerFileTest, DeletedFileIsCreatedAgainByTheNextLine) {
    TimePoint now = utc(2026, 12, 14, 9, 30, 0);
    auto path = *getStovariLogPath(now);
    inChild([&] {
        ManualClock clock;
        clock.set(now);
        UTCLogger logger(clock.clock());
        redirectSTDIO(now);
        logger.logString("before");
        // An open descriptor would go on writing to the deleted file, and the text would be lost.
        // "before" disappears with the old file, so the new one holds a single line.
        std::filesystem::remove(path);
        logger.logString("after");
    });
    auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOf(lines[0]), "after");
}

TEST_F(UTCLoggerFileTest, LogsArePrivateAndALinkAtTheFileIsNotFollowed) {
    TimePoint now = utc(2026, 12, 14, 9, 30, 0);
    TimePoint nextDay = utc(2026, 12, 15, 9, 30, 0);
    auto path = *getStovariLogPath(now);
    auto folder = std::filesystem::path(path).parent_path();
    std::string victim = tmp() + "/victim";
    writeFile(victim, "");
    inChild([&] {
        ManualClock clock;
        clock.set(now);
        UTCLogger logger(clock.clock());
        redirectSTDIO(now);
        logger.logString("private");
        // Planted before the clock moves, so the logger meets the link when it turns to the new
        // day's file. Had it followed the link, the victim would no longer be empty.
        std::filesystem::create_symlink(victim, *getStovariLogPath(nextDay));
        clock.set(nextDay);
        logger.logString("not through the link");
    });
    struct Expected {
        std::string path;
        unsigned mode;
    } expected[] = {{folder.string(), 0700}, {folder.parent_path().string(), 0700}, {path, 0600}};
    for (const auto& item : expected) {
        struct stat facts {};
        ASSERT_EQ(stat(item.path.c_str(), &facts), 0) << item.path;
        // The mask drops the file type but keeps the set-id and sticky bits, so these would fail
        // the comparison too.
        EXPECT_EQ(facts.st_mode & 07777, item.mode) << item.path;
    }
    EXPECT_EQ(readFile(victim), "");
}

TEST_F(UTCLoggerFileTest, LevelledRecordsNameTheirLevel) {
    struct Case {
        unsigned level;
        const char* expected;
    } cases[] = {{STVLogLevelTrace, "[TRACE] m"},
                 {STVLogLevelWarn, "[WARN] m"},
                 {STVLogLevelCrash, "[CRASH] m"},
                 {7, "[] m"}};
    inChild([&] {
        redirectSTDIO();
        for (const auto& c : cases) STVLogger::defaultLogger().logWithLevel(c.level, "", "m", true);
    });
    auto lines = linesOf(*getStovariLogPath());
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(textOf(lines[i]), cases[i].expected);
}

// Lines that may wait are written together, in their order with the lines written at once; none
// is lost at the logger's end, none when the file was deleted while they waited, and a child
// made by fork does not write its parent's a second time.
TEST_F(UTCLoggerFileTest, HeldLinesKeepTheirOrderAndNoneIsLost) {
    using Delivery = UTCLogger::Delivery;
    TimePoint now = utc(2026, 12, 14, 9, 30, 0);
    auto path = *getStovariLogPath(now);
    inChild([&] {
        ManualClock clock;
        std::vector<std::string> seen;
        {
            // With an hour's hold the waiting time can't run out during the test. What gets
            // written is due to a line sent at once, a flush, the fork or the end of the logger.
            auto held = loggerAt(clock, now, hours(1));
            UTCLogger& logger = *held;
            logger.logString("one", Delivery::kSoon);
            logger.logString({"t", "wo"}, Delivery::kSoon);
            // Brings the two waiting lines out ahead of itself, which the copy of the file taken
            // next is there to prove.
            logger.logString("three", Delivery::kAtOnce);
            seen.push_back(readFile(path));
            logger.logString("four", Delivery::kSoon);
            // "four" is still waiting when the file goes, so after the flush it must stand in the
            // newly created file, before "five".
            std::filesystem::remove(path);
            logger.logString("five", Delivery::kSoon);
            logger.flush();
            logger.logString("six", Delivery::kSoon);
            // The child inherits "six" as a waiting line but must leave it to the parent, whose
            // logger writes it when the enclosing block ends.
            const pid_t child = fork();
            if (child == 0) {
                logger.logString("from the child", Delivery::kSoon);
                // No destructor runs here, so the child's line must already have been written by
                // logString, although it was allowed to wait.
                _exit(0);
            }
            waitpid(child, nullptr, 0);
        }
        // The child is told apart by what it wrote, not by where in the file it stands.
        const std::string last = readFile(path);
        const bool sound = seen[0].find("] one\n") != std::string::npos &&
                           seen[0].find("] two\n") > seen[0].find("] one\n") &&
                           seen[0].find("] three\n") > seen[0].find("] two\n") &&
                           seen[0].find("four") == std::string::npos;
        // A failed expectation inside the child would not be counted by the parent, so the result
        // travels as an exit code that inChild does not accept.
        if (!sound) std::_Exit(2);
    });
    auto lines = linesOf(path);
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(textOf(line));
    // "four" and "five" must keep their places. The two lines after them come from different
    // processes, so they are sorted and may stand in either order.
    std::sort(texts.begin() + 2, texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"four", "five", "from the child", "six"}));
}

TEST_F(UTCLoggerFileTest, AHeldLineReachesTheFileWithNoLineAfterIt) {
    TimePoint now = utc(2026, 12, 14, 9, 30, 0);
    auto path = *getStovariLogPath(now);
    inChild([&] {
        ManualClock clock;
        auto logger = loggerAt(clock, now, milliseconds(10));
        logger->logString("alone", UTCLogger::Delivery::kSoon);
        const auto until = steady_clock::now() + seconds(30);
        // No further line, flush or end of the logger helps here, and the manual clock stands
        // still, so the line has to come out by the hold time alone. The limit of 30 seconds
        // leaves room for a slow machine and turns a lost line into exit code 3 instead of an
        // endless loop.
        while (readFile(path).find("] alone\n") == std::string::npos) {
            if (steady_clock::now() > until) std::_Exit(3);
            std::this_thread::sleep_for(milliseconds(5));
        }
        std::_Exit(0);
    });
}
