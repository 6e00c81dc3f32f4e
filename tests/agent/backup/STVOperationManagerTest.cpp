/*
 * Tests the life cycle of a single backup operation, the manager that runs queued operations one
 * at a time, and the accessor that stores transactions in SQLite. The test operations raise flags
 * when they start or begin preparing, and end when the test tells them to; the recording delegates
 * keep what they are told under a mutex, since calls may come from different threads. Two kinds of
 * time meet here: timers and main-thread work move when a test advances the manual scheduler,
 * while the queue's thread runs in real time and has to be awaited through a flag or by polling.
 */
#include "agent/backup/STVOperationManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup/OperationNotifications.h"
#include "agent/backup/STVOperation.h"
#include "agent/backup/STVOperationManagerDBAccessor.h"
#include "agent/backup/STVStubOperation.h"
#include "agent/database/DeviceDatabaseFixture.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;

namespace {

// An operation whose work ends when the test says so.
class ManualOperation : public STVOperation {
  public:
    explicit ManualOperation(std::string path) : STVOperation("Backup"), path_(std::move(path)) {}
    std::string fullLocalFilePath() const override { return path_; }
    // Ends the work on whichever thread calls it. The base class decides whether the finish
    // counts, so a test may call this twice to see the second one ignored.
    void finish(bool successful, std::optional<STVError> error = std::nullopt) {
        setFinishedSuccessful(successful, std::move(error));
    }
    void progress(double value) { setOperationProgress(value); }
    testsupport::Flag started;
    std::thread::id startThread;

  protected:
    void operationMain() override {
        // The id is written before the flag goes up, because tests wait for `started` and then
        // read startThread. The base class's operationMain() has also returned by then.
        startThread = std::this_thread::get_id();
        STVOperation::operationMain();
        started.raise();
    }

  private:
    const std::string path_;
};

// An operation that prepares ahead, as an upload does: prepare() sets the work going on a thread
// of its own; what it makes stays fresh or not as the test says. Records the thread prepare() was
// called on.
class PreparingOperation : public ManualOperation {
  public:
    enum class Pace {
        // prepare() waits for its work thread, so what it makes is ready when the call returns.
        kQuick,
        // The work, once prepare() raised `prepared`, ends only when the test raises
        // `mayEndPreparing`, as one on a loaded machine ends whenever it gets its turn.
        kSlowWork,
        // prepare() itself returns only then (no upload's does: it must never block).
        kSlowCall,
    };
    PreparingOperation(std::string path, bool staysFresh, Pace pace = Pace::kQuick)
        : ManualOperation(std::move(path)), staysFresh_(staysFresh), pace_(pace) {}
    // With kSlowWork the thread is still joinable after prepare() returns, and destroying a
    // joinable std::thread ends the program. A test using that pace must raise `mayEndPreparing`
    // before the operation goes, or this join never returns.
    ~PreparingOperation() override {
        if (work_.joinable()) work_.join();
    }
    // `prepared` tells that preparing has begun, not that anything is made; preparing_ is set
    // before it, so whoever has seen the flag knows the call was entered. whenMade runs on the
    // work thread, and with kQuick and kSlowCall the caller is meanwhile held in join(), so the
    // callback must not wait for that caller.
    void prepare(std::function<void()> whenMade) override {
        prepareThread = std::this_thread::get_id();
        preparing_ = true;
        prepared.raise();
        if (pace_ == Pace::kSlowCall) mayEndPreparing.wait();
        // Assigning to a std::thread that is still joinable ends the program, so with kSlowWork
        // prepare() may be called once per object.
        work_ = std::thread([this, whenMade = std::move(whenMade)] {
            if (pace_ == Pace::kSlowWork) mayEndPreparing.wait();
            // Set before the callback, so that a takePrepared() made from within whenMade already
            // sees the result.
            made_ = true;
            if (whenMade) whenMade();
        });
        // Since kSlowWork skips this join, preparing_ covers the call of prepare() and not the
        // work it leaves behind.
        if (pace_ != Pace::kSlowWork) work_.join();
        preparing_ = false;
    }
    // False while the work is not over, and for good when the test chose staysFresh false. Nothing
    // is used up by asking.
    bool takePrepared() override { return staysFresh_ && made_; }
    // What the manager tells of the queue's front once this one is it.
    static constexpr int kMark = 7;
    // A fixed 7 lets a test see through the manager's percentUploaded() that this operation has
    // reached the front; an empty queue gives -1.
    int percentUploaded() const override { return kMark; }
    testsupport::Flag prepared;
    testsupport::Flag mayEndPreparing;
    std::thread::id prepareThread;
    // Started while prepare() was still under way.
    std::atomic<bool> startedWhilePreparing{false};

  protected:
    void operationMain() override {
        // prepare() may be under way on one thread while another starts the operation, which is
        // why both flags involved are atomic.
        if (preparing_) startedWhilePreparing = true;
        ManualOperation::operationMain();
    }

  private:
    const bool staysFresh_;
    const Pace pace_;
    std::atomic<bool> preparing_{false};
    std::atomic<bool> made_{false};
    std::thread work_;
};

// One call to the delegate. The pointer does not keep the operation alive.
struct Report {
    std::string what;
    STVOperation* operation;
    std::optional<STVError> error;
};

// Records what an operation tells its delegate.
class RecordingDelegate : public STVOperationDelegate {
  public:
    void operationDidStart(STVOperation& operation) override {
        record({"start", &operation, std::nullopt});
    }
    void operationDidFinish(STVOperation& operation,
                            const std::optional<STVError>& error) override {
        record({"finish", &operation, error});
    }
    void operationProgressChanged(STVOperation& operation) override {
        // std::to_string() writes six decimals, so a progress of 0.5 is recorded as "progress
        // 0.500000".
        record({"progress " + std::to_string(operation.operationProgress()), &operation,
                std::nullopt});
    }
    // Returns a copy made under the lock, so a test can go through it while other threads still
    // report.
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> guard(mutex_);
        return reports_;
    }

  private:
    void record(Report report) {
        std::lock_guard<std::mutex> guard(mutex_);
        reports_.push_back(std::move(report));
    }
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// A later finish is dropped whole: neither its result nor its error replaces the first one's, and
// the cancel() after it adds no third report.
TEST(STVOperationTest, OnlyTheFirstFinishOfAStartedOperationCounts) {
    RecordingDelegate delegate;
    ManualOperation operation("/a");
    operation.setDelegate(&delegate);
    operation.start();
    operation.finish(true);
    operation.finish(false, STVError("late", 1, std::nullopt));
    operation.cancel();

    ASSERT_EQ(delegate.reports().size(), 2u);
    EXPECT_EQ(delegate.reports()[0].what, "start");
    EXPECT_EQ(delegate.reports()[1].what, "finish");
    EXPECT_TRUE(operation.finishedSuccessful());
    EXPECT_FALSE(operation.error());
    EXPECT_TRUE(operation.isFinished());
    EXPECT_FALSE(operation.isExecuting());
}

TEST(STVOperationTest, CancellingBeforeOrDuringTheWork) {
    RecordingDelegate delegate;
    ManualOperation waiting("/a");
    waiting.setDelegate(&delegate);
    waiting.cancel();
    // Starting an operation that is already cancelled ends it without reaching operationMain(), so
    // `started` stays down.
    waiting.start();
    EXPECT_TRUE(waiting.isFinished());
    EXPECT_TRUE(delegate.reports().empty()) << "a cancelled waiting operation reports nothing";
    EXPECT_FALSE(waiting.started.isRaised());

    ManualOperation running("/b");
    running.setDelegate(&delegate);
    running.start();
    running.cancel();
    // Both operations share the delegate, so the count of 2 holds only because the first one
    // reported nothing.
    ASSERT_EQ(delegate.reports().size(), 2u);
    EXPECT_EQ(delegate.reports()[1].what, "finish");
    EXPECT_FALSE(delegate.reports()[1].error);
    EXPECT_FALSE(running.finishedSuccessful());
    EXPECT_TRUE(running.isCancelled());
    EXPECT_TRUE(running.isFinished());
}

TEST(STVOperationTest, TheStubOperationTicksToItsEnd) {
    auto scheduler = std::make_shared<platform::ManualScheduler>();
    RecordingDelegate delegate;
    STVStubOperation operation(scheduler);
    operation.setDelegate(&delegate);
    operation.start();
    // The stub needs 5 s of the manual clock: at 4500 ms it is still running, and the next 500 ms
    // bring it to its end.
    scheduler->advance(4500ms);
    EXPECT_FALSE(operation.isFinished());
    scheduler->advance(500ms);
    EXPECT_TRUE(operation.isFinished());
    EXPECT_TRUE(operation.finishedSuccessful());

    std::vector<std::string> seen;
    // Twelve characters keep one decimal: "progress 0.100000" becomes "progress 0.1". The shorter
    // "start" and "finish" pass whole, since substr() stops at the end of the text.
    for (const auto& report : delegate.reports()) seen.push_back(report.what.substr(0, 12));
    std::vector<std::string> expected{"start"};
    // Ticks 1 to 9 report 0.1 to 0.9. The tenth shows up as the finish, without a progress report
    // of its own, so with the start there are 11 reports.
    for (int tick = 1; tick < 10; ++tick) {
        expected.push_back(("progress " + std::to_string(tick / 10.0)).substr(0, 12));
    }
    expected.push_back("finish");
    EXPECT_EQ(seen, expected);
    scheduler->advance(10s);
    EXPECT_EQ(delegate.reports().size(), expected.size()) << "the timer stopped";
}

// Records what a manager tells the dispatcher.
class RecordingManagerDelegate : public IOperationManagerDelegate {
  public:
    void operationManagerDidFinishExecuteOperation(STVOperationManager& manager,
                                                   STVOperation& operation,
                                                   const std::optional<STVError>&) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Both vectors grow together, so the same index in each speaks of the same finish. The
        // count is asked for inside the callback, which means the manager must be able to answer
        // it while it is telling its delegate.
        finished.push_back(&operation);
        queuedWhenFinished.push_back(manager.countOfOperationsInQueue());
    }
    void didChangedOperationInformationOfOperationManager(STVOperationManager&) override {}
    std::vector<STVOperation*> finishedOperations() {
        std::lock_guard<std::mutex> guard(mutex_);
        return finished;
    }

    std::vector<std::uint32_t> queuedWhenToldOfFinishes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return queuedWhenFinished;
    }

  private:
    std::mutex mutex_;
    std::vector<STVOperation*> finished;
    std::vector<std::uint32_t> queuedWhenFinished;
};

class STVOperationManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        manager_.setDeviceUDID("UDID-1");
        manager_.setActivityStopDelay(2s);
        manager_.setDelegate(delegateOwner_);
        observation_ = platform::NotificationCenter::defaultCenter().addObserver(
            kCurrentProcessingFileChangedNotification, &manager_,
            [this](const platform::Notification& notification) {
                const auto& info = *notification.userInfo;
                EXPECT_EQ(*info.find(kUserInfoUDIDKey)->asText(), "UDID-1");
                const auto* path = info.find(kUserInfoCurrentProcessingFileFullLocalPath);
                // The presence of the key marks activity, not its value. The path is read only in
                // that case, so an idle notification may come without one.
                published_.push_back(info.find(kUserInfoIsActive) ? "active " + *path->asText()
                                                                  : "idle");
            });
    }
    // published_ is declared after manager_ and is therefore destroyed before it. Removing the
    // observer here keeps a notification sent during the manager's shutdown from reaching a dead
    // vector.
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(observation_);
    }

    // Runs the main-thread work that is due, without moving the clock.
    void settle() { scheduler_->advance(0ms); }

    // Members are built in this order and destroyed in reverse: manager_ takes scheduler_ in its
    // initialiser, and the scheduler and the delegate are both released after it.
    std::shared_ptr<platform::ManualScheduler> scheduler_ =
        std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<RecordingManagerDelegate> delegateOwner_ =
        std::make_shared<RecordingManagerDelegate>();
    RecordingManagerDelegate& delegate_ = *delegateOwner_;
    STVOperationManager manager_{scheduler_};
    platform::NotificationCenter::Token observation_ = 0;
    std::vector<std::string> published_;
};

TEST_F(STVOperationManagerTest, BackToBackOperationsReadAsOneActivity) {
    EXPECT_EQ(manager_.percentUploaded(), -1);
    EXPECT_EQ(manager_.bytesLoaded(), 0u);
    auto first = std::make_shared<ManualOperation>("/v/one");
    auto second = std::make_shared<ManualOperation>("/v/two");
    manager_.addOperation(first);
    manager_.addOperation(second);
    // The flag shows that the queue's thread has started the operation; what the manager hands to
    // the main thread still sits in the scheduler until settle() runs it.
    ASSERT_TRUE(first->started.wait());
    settle();
    EXPECT_TRUE(manager_.active());
    EXPECT_EQ(manager_.currentOperationName(), "Backup");
    first->progress(0.5);
    EXPECT_EQ(manager_.currentOperationProgress(), 0.5);

    first->finish(true);
    ASSERT_TRUE(second->started.wait());
    settle();
    // Together with the 2900 ms below, 5400 ms pass after the first operation ended. A hold-off
    // left over from that end would have run out by then and published an idle too early.
    scheduler_->advance(2500ms);
    second->finish(true);
    ASSERT_TRUE(testsupport::eventually([&] { return manager_.countOfOperationsInQueue() == 0; }));
    settle();
    // With the delay set to 2 s in SetUp(), the manager is still active 2900 ms after the last
    // finish and idle at 3000 ms. A change to that delay has to be carried over to these two
    // steps.
    scheduler_->advance(2900ms);
    EXPECT_TRUE(manager_.active()) << "idle is published only after the hold-off";
    scheduler_->advance(100ms);
    EXPECT_FALSE(manager_.active());

    EXPECT_EQ(published_, (std::vector<std::string>{"active /v/one", "active /v/two", "idle"}));
    EXPECT_EQ(delegate_.finishedOperations(),
              (std::vector<STVOperation*>{first.get(), second.get()}));
}

TEST_F(STVOperationManagerTest, CancellingAFilesOperationsSparesTheOthers) {
    auto running = std::make_shared<ManualOperation>("/v/run");
    auto doomed = std::make_shared<ManualOperation>("/v/doomed");
    auto kept = std::make_shared<ManualOperation>("/v/kept");
    running->setFileId("1");
    doomed->setFileId("2");
    kept->setFileId("3");
    for (const auto& operation : {running, doomed, kept}) manager_.addOperation(operation);
    ASSERT_TRUE(running->started.wait());

    manager_.cancelFileOperationsWithFileId("2");
    running->finish(true);
    ASSERT_TRUE(kept->started.wait());
    // Checked once `kept` has started, because by then the queue has gone past the cancelled
    // operation lying between the two.
    EXPECT_TRUE(doomed->isFinished());
    EXPECT_FALSE(doomed->started.isRaised());
    kept->finish(false);
    ASSERT_TRUE(testsupport::eventually([&] { return manager_.countOfOperationsInQueue() == 0; }));
    // A failed finish is told to the delegate like a successful one, whereas the operation
    // cancelled before its start is not told at all.
    EXPECT_EQ(delegate_.finishedOperations(),
              (std::vector<STVOperation*>{running.get(), kept.get()}));
    EXPECT_EQ(running->dbAccessor(), manager_.dbAccessor());
}

// The dispatcher, told of a finish, wakes the journal watcher, which fetches a row only while
// the queue has room: the finished operation must not count any more.
TEST_F(STVOperationManagerTest, AnOperationWhoseFinishIsBeingToldNoLongerCountsAsQueued) {
    auto first = std::make_shared<ManualOperation>("/v/one");
    auto second = std::make_shared<ManualOperation>("/v/two");
    manager_.addOperation(first);
    manager_.addOperation(second);
    ASSERT_TRUE(first->started.wait());
    first->finish(true);
    ASSERT_TRUE(second->started.wait());
    second->finish(true);
    // With two queued, the first finish leaves one and the second none. The record is read right
    // after finish() without polling, so the manager has to tell its delegate before finish()
    // returns.
    EXPECT_EQ(delegate_.queuedWhenToldOfFinishes(), (std::vector<std::uint32_t>{1, 0}));
}

// While one operation runs the next is prepared, by the thread that queued it behind the running
// one or by the queue's, without waiting for that work. When the first ends, the next starts at
// once on the thread the first ended on if its preparation is over and still fresh; otherwise
// (its preparation not over yet, as on a loaded machine, or no longer fresh) the queue's thread
// starts it. Which of the two a fresh one gets rests on timing: either will do. Either way one
// at a time, in order, and each started once.
TEST_F(STVOperationManagerTest, TheNextOperationIsPreparedWhileOneRuns) {
    using Pace = PreparingOperation::Pace;
    const struct {
        const char* what;
        bool fresh;
        Pace pace;
    } cases[] = {
        {"fresh", true, Pace::kQuick},
        {"fresh, its preparation not over when the first ends", true, Pace::kSlowWork},
        {"no longer fresh", false, Pace::kQuick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = std::make_shared<ManualOperation>("/v/one");
        auto second = std::make_shared<PreparingOperation>("/v/two", c.fresh, c.pace);
        manager_.addOperation(first);
        manager_.addOperation(second);
        ASSERT_TRUE(first->started.wait());
        ASSERT_TRUE(second->prepared.wait());
        EXPECT_FALSE(second->started.isRaised()) << "prepared, not started, while the first runs";

        // The first ends before `mayEndPreparing` goes up, so with kSlowWork the preparation
        // cannot be over at that moment. The quick cases do not wait for that flag.
        first->finish(true);
        second->mayEndPreparing.raise();
        ASSERT_TRUE(second->started.wait());
        // The first operation met an empty queue, so no ending operation could have started it;
        // its thread stands for the queue's.
        const bool onTheQueuesThread = second->startThread == first->startThread;
        // Even the quick case allows two threads, because `prepared` goes up before the work is
        // made: the first may end in that short gap.
        if (c.fresh && c.pace == Pace::kQuick) {
            EXPECT_TRUE(second->startThread == std::this_thread::get_id() || onTheQueuesThread);
        } else {
            EXPECT_TRUE(onTheQueuesThread);
        }
        EXPECT_EQ(manager_.countOfOperationsInQueue(), 1u);
        second->finish(true);
        // Each round has to leave the queue empty. Otherwise the next round's first operation
        // would line up behind a leftover, and the counts 1, 0 per round would shift.
        ASSERT_TRUE(
            testsupport::eventually([&] { return manager_.countOfOperationsInQueue() == 0; }));
    }
    EXPECT_EQ(delegate_.queuedWhenToldOfFinishes(), (std::vector<std::uint32_t>{1, 0, 1, 0, 1, 0}));
}

// One queued behind the running one is prepared on the thread that queues it, which waits for
// none of the work. Should the running one end while that thread is still in prepare(), the next
// starts only once prepare() returned, on the queue's thread.
TEST_F(STVOperationManagerTest, TheOneQueuedBehindTheRunningOneIsPreparedByWhoeverQueuesIt) {
    using Pace = PreparingOperation::Pace;
    for (const Pace pace : {Pace::kSlowWork, Pace::kSlowCall}) {
        SCOPED_TRACE(pace == Pace::kSlowWork ? "slow work" : "slow call");
        auto first = std::make_shared<ManualOperation>("/v/one");
        manager_.addOperation(first);
        // The second must be queued behind an operation that is already running; added sooner, it
        // might be prepared by the queue's thread instead.
        ASSERT_TRUE(first->started.wait());
        auto second = std::make_shared<PreparingOperation>("/v/two", true, pace);
        std::thread::id queuer;
        std::thread queuing([&] {
            queuer = std::this_thread::get_id();
            manager_.addOperation(second);
        });
        ASSERT_TRUE(second->prepared.wait());
        // `mayEndPreparing` is still down, so this join returns only if addOperation() did not
        // wait for the work. With kSlowCall the queuing thread is held inside prepare(), and
        // joining it here would hang.
        if (pace == Pace::kSlowWork) queuing.join();  // returned with the work still on its way
        first->finish(true);
        // The queue's thread let go of the first: the second is its front.
        ASSERT_TRUE(testsupport::eventually(
            [&] { return manager_.percentUploaded() == PreparingOperation::kMark; }));
        second->mayEndPreparing.raise();
        // The kSlowCall thread can end now that the flag is up. The join also makes `queuer`,
        // written on that thread, readable below.
        if (queuing.joinable()) queuing.join();
        EXPECT_EQ(second->prepareThread, queuer);
        ASSERT_TRUE(second->started.wait());
        // This matters for kSlowCall, where prepare() was still open when the second reached the
        // front; with kSlowWork the call had returned before the first ended.
        EXPECT_FALSE(second->startedWhilePreparing);
        EXPECT_EQ(second->startThread, first->startThread) << "the queue's thread";
        second->finish(true);
        ASSERT_TRUE(
            testsupport::eventually([&] { return manager_.countOfOperationsInQueue() == 0; }));
    }
}

// A prepared operation cancelled before its turn finishes without running, and the one behind it
// still runs.
TEST_F(STVOperationManagerTest, APreparedOperationCancelledBeforeItsTurnNeverRuns) {
    auto first = std::make_shared<ManualOperation>("/v/one");
    auto doomed = std::make_shared<PreparingOperation>("/v/doomed", true);
    auto last = std::make_shared<PreparingOperation>("/v/last", true);
    // The pointers are of two types, so a bare braced list would not compile here; the vector
    // turns them all into pointers to the base class.
    for (const auto& operation : std::vector<std::shared_ptr<STVOperation>>{first, doomed, last})
        manager_.addOperation(operation);
    ASSERT_TRUE(first->started.wait());
    // Waiting for this flag puts the cancel after the preparation began, and the first operation,
    // still running, keeps the doomed one from having started.
    ASSERT_TRUE(doomed->prepared.wait());
    doomed->cancel();
    first->finish(true);
    ASSERT_TRUE(last->started.wait());
    EXPECT_TRUE(doomed->isFinished());
    EXPECT_FALSE(doomed->started.isRaised());
    last->finish(true);
    ASSERT_TRUE(testsupport::eventually([&] { return manager_.countOfOperationsInQueue() == 0; }));
    EXPECT_EQ(delegate_.finishedOperations(),
              (std::vector<STVOperation*>{first.get(), last.get()}));
}

TEST_F(STVOperationManagerTest, DestroyingTheManagerCancelsAndWaits) {
    auto operation = std::make_shared<ManualOperation>("/v/one");
    {
        // The inner scope runs the destructor while the operation is still at work, since nothing
        // calls finish(). The checks after it do not poll, so they hold only if the destructor
        // waits for the operation to end.
        STVOperationManager manager(scheduler_);
        manager.addOperation(operation);
        ASSERT_TRUE(operation->started.wait());
    }
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(operation->isFinished());
    // The operation outlives the manager here and must no longer hand out the accessor it got from
    // it.
    EXPECT_FALSE(operation->dbAccessor());
}

// Adds nothing to the base fixture, which supplies connection_, path_ and sqlite3(); it gives the
// accessor's tests a suite of their own.
class STVOperationManagerDBAccessorTest : public database_fixture::DeviceDatabaseTest {};

TEST_F(STVOperationManagerDBAccessorTest, WritesGoToTheBoundThreadAndReadsAnswerAtOnce) {
    auto threads = std::make_shared<STVSimpleActiveThreadManager>();
    threads->start();
    // Takes over the fixture's connection for the writes. Reads go through a second connection to
    // the same path, so they need not pass through the bound thread.
    std::shared_ptr<STVDeviceDatabaseConnection> connection = std::move(connection_);
    std::shared_ptr<STVDeviceDatabaseConnection> reader =
        STVDeviceDatabaseConnection::create(path_, nullptr);
    STVOperationManagerDBAccessor accessor;
    accessor.setThreadContainer(threads->threadContainer());
    accessor.setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
    accessor.setDbConnection(connection);
    EXPECT_FALSE(accessor.storedTransactionForFileWithID("7"))
        << "no read-only connection, no answer";
    accessor.setReadonlydbConnection(reader);

    // The two 19-digit numbers lie far above 2^53, and a double would lose their last digits.
    // Comparing the facts after the round trip shows that they stay whole integers.
    const STVOperationManagerDBAccessor::Facts facts{
        "RSYNC", 5121, 1'700'000'000'123'456'789, "E-1", 1'700'000'001'000'000'001, 424242};
    accessor.storeCurrentTransactionID("T-1", "7", facts);
    accessor.storeCurrentOffset(4096, "T-1");
    // Storing an offset updates a known transaction and creates none, which is why the table is
    // expected to hold a single row below.
    accessor.storeCurrentOffset(99, "T-unknown");
    // The writes are carried out on the bound thread, so the test polls until the offset can be
    // read back.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return accessor.offsetForTransactionWothID("T-1") == 4096; }));
    auto stored = accessor.storedTransactionForFileWithID("7");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->transactionID, "T-1");
    EXPECT_EQ(stored->offset, 4096);
    EXPECT_EQ(stored->facts, facts);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM CurrentTransactions"), "1");

    accessor.clearSavedTransactions();
    ASSERT_TRUE(
        testsupport::eventually([&] { return !accessor.storedTransactionForFileWithID("7"); }));

    // The accessor is stopped while its thread still runs. From then on it holds no read-only
    // connection, and an offset reads as 0.
    accessor.stop();
    accessor.storeCurrentTransactionID("T-2", "8", facts);
    EXPECT_FALSE(accessor.readonlydbConnection());
    EXPECT_EQ(accessor.offsetForTransactionWothID("T-2"), 0u);
    threads->stop();
}

}  // namespace

namespace {

// Unnamed namespaces in one translation unit are the same namespace, so the fixture declared above
// is in reach here.
TEST_F(STVOperationManagerDBAccessorTest, TransactionsOfOlderFilesAreKeptButNeverResumed) {
    // Lets go of the fixture's connection before the table is dropped and rebuilt with three
    // columns, so that the connection created next meets the older layout.
    connection_.reset();
    sqlite3(
        "DROP TABLE CurrentTransactions; CREATE TABLE [CurrentTransactions] ([TransactionID] text, "
        "[CurrentChunkOffset] INTEGER, [FileID] text); INSERT INTO CurrentTransactions VALUES "
        "('T-old', 4096, '7');");
    std::shared_ptr<STVDeviceDatabaseConnection> reopened =
        STVDeviceDatabaseConnection::create(path_, nullptr);
    ASSERT_TRUE(reopened);
    // Opening the database adds the seven missing columns behind the three old ones and keeps the
    // row that was there.
    EXPECT_EQ(
        sqlite3("SELECT group_concat(name, ',') FROM pragma_table_info('CurrentTransactions')"),
        "TransactionID,CurrentChunkOffset,FileID,Type,FileSize,FileModificationDate,ETag,"
        "FileChangeDate,FileInode,FilePath");
    STVOperationManagerDBAccessor accessor;
    accessor.setReadonlydbConnection(reopened);
    auto stored = accessor.storedTransactionForFileWithID("7");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->transactionID, "T-old");
    // T-old was inserted without values for the added columns. Its id can still be looked up by
    // file, but the empty facts tell a caller that there is nothing to compare the file with.
    EXPECT_FALSE(stored->facts) << "no facts, so nothing to match";
}

}  // namespace
