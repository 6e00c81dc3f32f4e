/*
 * Runs the repairer against a real database file in a sandbox folder: the tests overwrite the file
 * with garbage, let the repairer restore it from its ".backup" copy or make such a copy, and then
 * look at the files left behind and at what the delegate was asked. RecordingDelegate is the state
 * shared between the threads: jobs on the repairer's queue add entries under its mutex, and the
 * test waits for an entry before it asserts. Its answers have to be set before the job that reads
 * them is started.
 */
#include "agent/database/STVDatabaseRepairer.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "DatabaseTestSupport.h"
#include "TestEnvironment.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "common/STVStovariTools.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// Answers as configured and records every question and event, in order.
class RecordingDelegate : public IDatabaseRepairerDelegate {
  public:
    // By default beginning is allowed and retrying is not, so a job runs once. These are plain
    // members read without the mutex, so a test sets them before it starts the job concerned.
    std::optional<bool> beginRepair = true, retryRepair = false, beginBackUp = true;
    std::optional<bool> retryBackUp = false;
    // Failed back-ups to be answered with yes before retryBackUp decides. With 1, the first
    // failure finds 1 > 0 and is retried; the second finds 0 and gets the value of retryBackUp.
    int backUpRetriesAllowed = 0;
    std::function<void()> duringBackUpQuestion;
    // Set while the test waits for the queue: back-ups are refused from then on.
    std::atomic<bool> refuseBackUps = false;

    std::optional<bool> shouldBeginRepairingBrokenDatabaseAtPath(STVDatabaseRepairer*,
                                                                 const std::string&) override {
        record("shouldBeginRepairing");
        return beginRepair;
    }
    std::optional<bool> shouldRetryRepairingAfterItHasFailedToRepairBrokenDatabaseAtPath(
        STVDatabaseRepairer*, const std::string&) override {
        record("shouldRetryRepairing");
        return retryRepair;
    }
    void hasRepairedBrokenDatabaseAtPath(STVDatabaseRepairer*, const std::string&) override {
        record("hasRepaired");
    }
    std::optional<bool> shouldBeginBackingUpDatabaseAtPath(STVDatabaseRepairer*,
                                                           const std::string&) override {
        record("shouldBeginBackingUp");
        // Runs after the question is recorded and outside the mutex, so a hook may block the job
        // here while the test still reads the calls.
        if (duringBackUpQuestion) duringBackUpQuestion();
        // The refusal outranks beginBackUp, which lets the test turn back-ups off while jobs are
        // running.
        return refuseBackUps ? std::optional<bool>(false) : beginBackUp;
    }
    std::optional<bool> shouldRetryBackingUpAfterItHasFailedToBackUpDatabaseAtPath(
        STVDatabaseRepairer*, const std::string&) override {
        record("shouldRetryBackingUp");
        return backUpRetriesAllowed-- > 0 ? std::optional<bool>(true) : retryBackUp;
    }
    void hasBackedUpDatabaseAtPath(STVDatabaseRepairer*, const std::string&) override {
        record("hasBackedUp");
    }
    void hasFailedToRepairBrokenDatabaseAtPath(STVDatabaseRepairer*, const std::string&) override {
        record("hasFailedToRepair");
    }

    // Waits until the entry has been recorded that often (jobs run on the repairer's queue).
    std::vector<std::string> until(const std::string& entry, long times = 1) {
        // Entries recorded before the call count too, so it does not matter whether the job or the
        // test gets here first. The wait has no time limit: wait only for an entry that is bound
        // to come. The list is returned as a copy made under the lock.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock,
                      [&] { return std::count(calls_.begin(), calls_.end(), entry) >= times; });
        return calls_;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    // Called from the repairer's queue as well as from the test's own thread. The entry is added
    // under the mutex that until() waits with, so a wake-up cannot be missed.
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// Questions a delegate leaves unanswered.
class SilentDelegate : public IDatabaseRepairerDelegate {};

// Gives each test a sound database with one device entry. The members are built before SetUp runs,
// so the repairer receives its path before the file exists.
class STVDatabaseRepairerTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        fs::create_directories(folder());
        // The connection is local to SetUp, so the fixture no longer holds it when a test
        // overwrites the file.
        auto connection = STVDeviceDatabaseConnection::create(path(), nullptr);
        ASSERT_TRUE(connection);
        STVDeviceEntry entry;
        entry.setDeviceId("D1");
        entry.setAccountId("A");
        entry.setMountPoint("/m");
        connection->deviceHandler()->updateDeviceEntry(entry);
    }
    void TearDown() override {
        // The repairer goes first because its destruction drains the queue; a job still running
        // would otherwise outlive the redirected output.
        repairer_.reset();
        output_.reset();
    }

    std::string folder() const { return tmp() + "/volume"; }
    std::string path() const {
        return folder() + "/Stovari-Account-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.db";
    }
    // The bytes do not form the header SQLite looks for, so the whole file is refused, not just
    // one page of it.
    void breakDatabase() { writeFile(path(), std::string(8192, '\x7f')); }
    // Counts the broken databases kept under a "-malformed-" name. A journal set aside along with
    // its database is left out, so the pair counts as one.
    size_t setAsideCount() {
        size_t count = 0;
        for (const auto& name : database_testing::fileNamesIn(folder())) {
            if (name.find("-malformed-") != std::string::npos && !name.ends_with("-journal")) {
                ++count;
            }
        }
        return count;
    }
    // Queues a back-up that is refused and waits for its question: every job queued before it
    // has run by then.
    void waitForQueuedJobs(RecordingDelegate& delegate) {
        // Never cleared again: a test that calls this can run no further back-up through the same
        // delegate.
        delegate.refuseBackUps = true;
        // Earlier questions are counted first, so that an old one is not taken for the new one:
        // after two questions the wait is for the third. The extra question also shows up at the
        // end of calls(), and the expected lists include it.
        const auto asked = delegate.calls();
        repairer_->backupDatabaseAsynchronously();
        delegate.until("shouldBeginBackingUp",
                       std::count(asked.begin(), asked.end(), "shouldBeginBackingUp") + 1);
    }

    std::unique_ptr<database_testing::StandardOutputInFile> output_ =
        std::make_unique<database_testing::StandardOutputInFile>(tmp() + "/output.txt");
    std::unique_ptr<STVDatabaseRepairer> repairer_ = std::make_unique<STVDatabaseRepairer>(path());
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// A sound file gives true without the delegate being consulted, and nothing is renamed.
TEST_F(STVDatabaseRepairerTest, ASoundFileAsksNothing) {
    repairer_->setDatabaseRepairerDelegate(delegate_);
    EXPECT_TRUE(repairer_->checkAndRepairDatabase());
    EXPECT_TRUE(delegate_->calls().empty());
    EXPECT_EQ(setAsideCount(), 0u);
}

TEST_F(STVDatabaseRepairerTest, ABrokenFileIsRestoredFromItsCopy) {
    // The copy has to be made while the file is still sound.
    ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(path()));
    breakDatabase();
    repairer_->setDatabaseRepairerDelegate(delegate_);
    repairer_->checkAndRepairDatabaseAsynchronously();
    EXPECT_THAT(delegate_->until("hasRepaired"),
                ElementsAre("shouldBeginRepairing", "hasRepaired"));
    // The broken file is not deleted but kept beside the restored one.
    EXPECT_EQ(setAsideCount(), 1u);
    EXPECT_TRUE(STVStovariTools::isDatabaseCorrectAtPath(path()));
}

TEST_F(STVDatabaseRepairerTest, NoRepairWhenTheDelegateSaysNo) {
    ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(path()));
    breakDatabase();
    delegate_->beginRepair = false;
    repairer_->setDatabaseRepairerDelegate(delegate_);
    // The refusal comes before anything is touched: a good copy exists, and still the broken file
    // stays in its place.
    EXPECT_FALSE(repairer_->checkAndRepairDatabase());
    EXPECT_THAT(delegate_->calls(), ElementsAre("shouldBeginRepairing"));
    EXPECT_EQ(setAsideCount(), 0u);
}

// Without a copy the repair fails; the one retry fails too, and then the delegate hears that
// the database is lost, so the device does not stay silently without backup.
TEST_F(STVDatabaseRepairerTest, AFailedRetryIsReportedAndNotRepeated) {
    breakDatabase();
    delegate_->retryRepair = true;
    repairer_->setDatabaseRepairerDelegate(delegate_);
    // The call returns false although a retry was granted, so the test waits below for the outcome
    // of that retry.
    EXPECT_FALSE(repairer_->checkAndRepairDatabase());
    delegate_->until("hasFailedToRepair");
    waitForQueuedJobs(*delegate_);
    // There is no second "shouldRetryRepairing", so the retry was not repeated. The last entry
    // comes from waitForQueuedJobs.
    EXPECT_THAT(delegate_->calls(), ElementsAre("shouldBeginRepairing", "shouldRetryRepairing",
                                                "hasFailedToRepair", "shouldBeginBackingUp"));
    // One file after two attempts: the broken file was moved away once, and with no copy to
    // restore nothing took its place.
    EXPECT_EQ(setAsideCount(), 1u);
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(STVDatabaseRepairerTest, ABackUpRunsOnlyWhenAllowed) {
    delegate_->beginBackUp = false;
    repairer_->setDatabaseRepairerDelegate(delegate_);
    EXPECT_FALSE(repairer_->backUpDatabase());
    EXPECT_FALSE(fs::exists(path() + ".backup"));

    delegate_->beginBackUp = true;
    repairer_->backupDatabaseAsynchronously();
    // The first question belongs to the refused call above, the second to the queued one.
    EXPECT_THAT(delegate_->until("hasBackedUp"),
                ElementsAre("shouldBeginBackingUp", "shouldBeginBackingUp", "hasBackedUp"));
    EXPECT_TRUE(STVStovariTools::isDatabaseCorrectAtPath(path() + ".backup"));
}

TEST_F(STVDatabaseRepairerTest, AFailedBackUpIsQueuedAgainOnlyWhenAsked) {
    breakDatabase();
    delegate_->backUpRetriesAllowed = 1;
    repairer_->setDatabaseRepairerDelegate(delegate_);
    repairer_->backupDatabaseAsynchronously();
    // The first failure is retried, the second is not; the broken file is never copied.
    delegate_->until("shouldRetryBackingUp", 2);
    waitForQueuedJobs(*delegate_);
    // Two rounds of question and failure; the fifth entry is the question waitForQueuedJobs
    // provokes itself.
    EXPECT_THAT(delegate_->calls(),
                ElementsAre("shouldBeginBackingUp", "shouldRetryBackingUp", "shouldBeginBackingUp",
                            "shouldRetryBackingUp", "shouldBeginBackingUp"));
    EXPECT_FALSE(fs::exists(path() + ".backup"));
}

TEST_F(STVDatabaseRepairerTest, UnansweredQuestionsTakeTheirDefaults) {
    ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(path()));
    breakDatabase();
    // The temporary is the only reference to this delegate, so the repairer has to own it for the
    // calls below.
    repairer_->setDatabaseRepairerDelegate(std::make_shared<SilentDelegate>());
    EXPECT_TRUE(repairer_->checkAndRepairDatabase());  // may begin: yes
    EXPECT_TRUE(repairer_->backUpDatabase());          // may begin: yes
    // The check above restored the file, so it has to be broken again for the back-up to fail.
    breakDatabase();
    EXPECT_FALSE(repairer_->backUpDatabase());  // retry: no, so nothing is queued
    repairer_->setDatabaseRepairerDelegate(nullptr);
    EXPECT_FALSE(repairer_->checkAndRepairDatabase());  // no delegate: no
}

TEST_F(STVDatabaseRepairerTest, WithoutADelegateNothingIsQueued) {
    breakDatabase();
    repairer_->checkAndRepairDatabaseAsynchronously();
    repairer_->backupDatabaseAsynchronously();
    repairer_.reset();  // drains the queue
    // Looked at only after the drain, when a job queued by mistake would already have run.
    EXPECT_EQ(setAsideCount(), 0u);
    EXPECT_FALSE(fs::exists(path() + ".backup"));
}

TEST_F(STVDatabaseRepairerTest, InvalidatingWaitsForTheRunningBackUp) {
    std::mutex gate;
    // Held by the test, so the hook below stops the back-up job in the middle of its question. The
    // hook refers to the local gate, so the job must be over before this test returns; joining the
    // thread that runs invalidate() sees to that.
    std::unique_lock<std::mutex> closed(gate);
    // Counts the owners without being one: the test, the repairer and the running job make three,
    // and two remain once the repairer has let go.
    std::weak_ptr<RecordingDelegate> weak = delegate_;
    delegate_->duringBackUpQuestion = [&] { std::lock_guard<std::mutex> wait(gate); };
    repairer_->setDatabaseRepairerDelegate(delegate_);
    repairer_->backupDatabaseAsynchronously();
    delegate_->until("shouldBeginBackingUp");

    std::thread invalidating([&] { repairer_->invalidate(); });
    // The repairer lets go of its delegate first and then waits for the job; once only the test
    // and the running job hold the delegate, invalidate() is waiting.
    while (weak.use_count() > 2) std::this_thread::yield();
    closed.unlock();
    invalidating.join();
    // The copy is complete when invalidate() returns, so the running job was waited for and not
    // cut off.
    EXPECT_TRUE(STVStovariTools::isDatabaseCorrectAtPath(path() + ".backup"));
}

}  // namespace
