// What the logger reports to the service while it holds a client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "TestEnvironment.h"
#include "common/STVLogger.h"
#include "platform/RankedMutex.h"
#include "support/AccountClient.h"

namespace {

// One call of the report sender as a test looks at it later. The client and the time stamp of the
// call are not kept: the client is compared on the spot and the time is ignored.
struct Report {
    std::string deviceId, type, message;
};

// The tests run against the logger shared by the whole process, so what SetUp installs has to be
// taken out again in TearDown. They read `reports` straight after a log call, which relies on the
// sender having run before that call returns.
class STVLoggerReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger.setReportSender([this](const std::shared_ptr<STVClient>& reportedWith,
                                      const std::string& deviceId, const std::string& type,
                                      const std::string& message,
                                      std::chrono::system_clock::time_point) {
            // Compared inside the sender, so a report made with a client other than the one set
            // fails the test even when its text is right.
            EXPECT_EQ(reportedWith, client);
            reports.push_back({deviceId, type, message});
        });
        logger.setClient(client);
    }
    void TearDown() override {
        // The logger outlives the fixture and the sender holds `this`, so a sender left installed
        // would write into a destroyed `reports` at the next error.
        logger.setClient(nullptr);
        logger.setReportSender(nullptr);
    }
    // Logs for the device "dev-1" and throws the captured local output away, since the callers
    // look at the reports alone.
    void log(unsigned level, const std::string& message, bool backtrace = false) {
        testing_support::capturedLog(
            [&] { logger.logWithLevel(level, "dev-1", message, backtrace); });
    }

    STVLogger& logger = STVLogger::defaultLogger();
    std::shared_ptr<STVClient> client =
        std::make_shared<testsupport::AccountClient>("account-1", "client-1");
    std::vector<Report> reports;
};

// The last case has a level without a name: 7 is still reported, with an empty type. The levels
// without a report give an empty type too, but there it is not compared.
TEST_F(STVLoggerReportTest, ErrorsAndAboveAreReportedWithTheirLevelName) {
    struct Case {
        unsigned level;
        bool reported;
        std::string type;
    } cases[] = {{STVLogLevelTrace, false, ""},     {STVLogLevelWarn, false, ""},
                 {STVLogLevelAlert, false, ""},     {STVLogLevelError, true, "ERROR"},
                 {STVLogLevelCrash, true, "CRASH"}, {7, true, ""}};
    for (const auto& c : cases) {
        reports.clear();
        log(c.level, "something");
        // ASSERT rather than EXPECT, because the lines below index the first report.
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.level;
        if (c.reported) {
            EXPECT_EQ(reports[0].type, c.type);
            EXPECT_EQ(reports[0].deviceId, "dev-1");
        }
    }
    // Without a client nothing is reported.
    logger.setClient(nullptr);
    // The last case of the table left a report behind, which would hide the answer here.
    reports.clear();
    log(STVLogLevelError, "something");
    EXPECT_TRUE(reports.empty());
}

// The first line of a report quotes at most 29 characters, while "Message:" carries the whole
// text. The third message has 28 letters and two characters of two bytes each, so 30 characters in
// 32 bytes. Its summary keeps 29 characters, which are 30 bytes.
TEST_F(STVLoggerReportTest, TheReportSummarisesLongMessagesByCharacter) {
    const std::string pid = std::to_string(getpid());
    const std::string name = program_invocation_short_name;
    struct Case {
        std::string message;
        std::string summary;
    } cases[] = {
        {std::string(29, 'a'), std::string(29, 'a')},
        {std::string(30, 'b'), std::string(29, 'b')},
        // Characters, not bytes: the summary never ends inside one.
        {std::string(28, 'c') + "\xC3\xA9\xC3\xA9", std::string(28, 'c') + "\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        reports.clear();
        log(STVLogLevelError, c.message);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "'" + c.summary + "'\n Process ID: " + pid +
                                          "\nProcess name: " + name + "\nMessage: " + c.message +
                                          "\n");
    }
}

// Logs the same error with and without a backtrace, then compares both the reports and the local
// lines. `reports[0]` belongs to the first call, so the order of the two calls matters.
TEST_F(STVLoggerReportTest, TheBacktraceGoesToTheReportOnly) {
    std::string withFrames = testing_support::capturedLog(
        [&] { logger.logWithLevel(STVLogLevelError, "", "failed here", true); });
    std::string without = testing_support::capturedLog(
        [&] { logger.logWithLevel(STVLogLevelError, "", "failed here", false); });
    ASSERT_EQ(reports.size(), 2u);
    const std::string& text = reports[0].message;
    // The pattern takes in the first frame's quote, so an empty list is not found.
    size_t start = text.find("Backtrace: (\n    \"");
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 3), "\n)\n");
    // Each frame begins with a new line, four spaces and a quote. Counting from `start` keeps the
    // text before the list out, and the first frame is counted because its line break lies behind
    // `start`.
    size_t frames = testing_support::occurrences(text.substr(start), "\n    \"");
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, 128u);
    EXPECT_EQ(reports[1].message.find("Backtrace"), std::string::npos);
    // The local lines are alike but for their time stamps.
    EXPECT_EQ(withFrames.substr(withFrames.find("[ERROR]")),
              without.substr(without.find("[ERROR]")));
}

using STVLoggerReportDeathTest = STVLoggerReportTest;

// Outside the tests a lock taken out of its order is an ERROR of the program's log, which the
// service hears of as of any other, and the program goes on.
TEST_F(STVLoggerReportDeathTest, ALockTakenOutOfOrderIsLoggedAndReportedAsAnError) {
    // The order is watched in some builds alone; in the others there would be no message to find.
    if (!platform::lock_order::kChecked) GTEST_SKIP() << "built without STOVARI_LOCK_ORDER_CHECK";
    // The statement runs in a child process, whose `reports` the parent cannot see, so the verdict
    // travels back as the exit status: 0 when the error was both logged and reported.
    EXPECT_EXIT(
        {
            unsetenv("STOVARI_LOCK_ORDER_FATAL");
            platform::RankedMutex<std::mutex> outer(1, "outer lock");
            platform::RankedMutex<std::mutex> inner(2, "inner lock");
            const std::string written = testing_support::capturedLog([&] {
                // The lock of rank 2 is taken before the lock of rank 1. The order breaks at the
                // second line, which is why the message names the outer lock.
                std::lock_guard second(inner);
                std::lock_guard first(outer);
            });
            const bool logged =
                written.find("[ERROR] lock order broken: `outer lock'") != std::string::npos;
            const bool reported = reports.size() == 1 && reports[0].type == "ERROR";
            std::_Exit(logged && reported ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
