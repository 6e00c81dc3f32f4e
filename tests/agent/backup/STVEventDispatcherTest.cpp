#include "agent/backup/STVEventDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/backup/STVBackupOperation.h"
#include "agent/backup/STVEventWatcher.h"
#include "agent/backup/STVFileDeleteOperation.h"
#include "agent/backup/STVFileRenameOperation.h"
#include "agent/backup/STVOperationManager.h"
#include "agent/database/DeviceDatabaseFixture.h"
#include "agent/watch/STVFileEventGenerator.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "common/DBFormat.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "support/RecordingEventPoster.h"
#include "support/Waiting.h"

using database_fixture::DeviceDatabaseTest;
using namespace std::chrono_literals;

namespace {

// An operation whose work ends when the test says so.
class ManualOperation : public STVOperation {
  public:
    explicit ManualOperation(std::string name) : STVOperation(std::move(name)) {}
    void finish(bool successful, std::optional<STVError> error = std::nullopt) {
        setFinishedSuccessful(successful, std::move(error));
    }
    testsupport::Flag started;
    // Cancelling only marks it, as an upload told to stop may still report the success it had.
    std::atomic<bool> runsOnWhenCancelled{false};

  protected:
    void operationMain() override {
        STVOperation::operationMain();
        started.raise();
    }
    void cancelOperation() override {
        if (!runsOnWhenCancelled) STVOperation::cancelOperation();
    }
};

// Makes operations the test ends, or, when told, the real ones.
class TestDispatcher : public STVEventDispatcher {
  public:
    using STVEventDispatcher::STVEventDispatcher;

    std::shared_ptr<ManualOperation> last() {
        std::lock_guard lock(mutex_);
        return made.empty() ? nullptr : made.back();
    }
    std::shared_ptr<ManualOperation> at(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < made.size() ? made[index] : nullptr;
    }
    std::size_t madeCount() {
        std::lock_guard lock(mutex_);
        return made.size();
    }

    bool realOperations = false;
    // The stand-in of a deletion is settled as a deletion: its item's rows go, and those below.
    bool deletionsSettleAsDeletions = false;

  protected:
    std::shared_ptr<STVOperation> makeOperation(const STVEventJournalEntry& event,
                                                const STVDrivenFile& file,
                                                const MountedVolume& volume) override {
        if (realOperations) return STVEventDispatcher::makeOperation(event, file, volume);
        // Not "Backup": the stand-in carries no content for the file's row.
        const bool deletion = deletionsSettleAsDeletions && event.eventType() == kEventTypeDeleted;
        auto operation =
            std::make_shared<ManualOperation>(deletion ? kEventTypeDeleted : kEventTypeRenamed);
        std::lock_guard lock(mutex_);
        made.push_back(operation);
        return operation;
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ManualOperation>> made;
};

// A finish report that goes through the dispatcher and the writer, held in one of them until
// the test lets it go, and whether either was freed while the report was still inside it.
struct HeldReport {
    testsupport::Flag entered;
    testsupport::Flag release;
    std::atomic<int> freed{0};
    std::atomic<int> freedWhileInside{0};

    // One worker's part of the report.
    struct Worker {
        HeldReport& report;
        const bool holds;
        std::atomic<bool> inside{false};

        // Runs the worker's own handling, held first when this worker holds.
        template <class Handle>
        void pass(Handle handle) {
            inside = true;
            if (holds) {
                report.entered.raise();
                report.release.wait();
            }
            // Freed meanwhile, it is not touched again.
            if (report.freedWhileInside == 0) handle();
            inside = false;
        }
        void freed() {
            if (inside) ++report.freedWhileInside;
            ++report.freed;
        }
    };
    Worker dispatcher{*this, false};
    Worker writer{*this, false};

    explicit HeldReport(bool inWriter) : dispatcher{*this, !inWriter}, writer{*this, inWriter} {}
};

// Counts the journal watcher's passes (each asks once how many rows it wants) on their way to
// the dispatcher.
class PassCounter : public STVEventWatcherDelegate {
  public:
    explicit PassCounter(STVEventWatcherDelegate& dispatcher) : dispatcher_(dispatcher) {}
    int32_t countOfEventsToFind() override {
        ++passes;
        return dispatcher_.countOfEventsToFind();
    }
    void eventWatcherFoundEvent(STVEventWatcher& watcher, const STVEventJournalEntry& event,
                                const STVDrivenFile& file) override {
        dispatcher_.eventWatcherFoundEvent(watcher, event, file);
    }
    std::atomic<int> passes{0};

  private:
    STVEventWatcherDelegate& dispatcher_;
};

class ReportingGenerator : public STVFileEventGenerator {
  public:
    explicit ReportingGenerator(HeldReport::Worker& part) : part_(part) {}
    ~ReportingGenerator() override { part_.freed(); }
    void eventFinished(const STVEventJournalEntry& entry,
                       std::shared_ptr<STVFileUpdateInformationSource> infoSource,
                       const std::string& type) override {
        part_.pass([&] { STVFileEventGenerator::eventFinished(entry, infoSource, type); });
    }

  private:
    HeldReport::Worker& part_;
};

class ReportingDispatcher : public TestDispatcher {
  public:
    explicit ReportingDispatcher(HeldReport::Worker& part)
        : TestDispatcher("LOCAL-1", std::weak_ptr<STVClient>()), part_(part) {}
    ~ReportingDispatcher() override { part_.freed(); }
    void operationManagerDidFinishExecuteOperation(STVOperationManager& manager,
                                                   STVOperation& operation,
                                                   const std::optional<STVError>& error) override {
        part_.pass([&] {
            TestDispatcher::operationManagerDidFinishExecuteOperation(manager, operation, error);
        });
    }

  private:
    HeldReport::Worker& part_;
};

// One device's pipeline from the journal to the operation queue and back, on a real database:
// the watcher and the operation manager in virtual time, the generator on a thread of its own
// with a connection of its own, as the agent has them.
class EventDispatcherTest : public DeviceDatabaseTest {
  protected:
    void SetUp() override {
        DeviceDatabaseTest::SetUp();
        root_ = addRoot();
        file_ = add(root_, "a.txt", false, 10);
        journal_ = connection_->eventJournalHandler();
        journal_->setClock(clock_);

        generatorConnection_ = STVDeviceDatabaseConnection::create(path_, nullptr);
        ASSERT_TRUE(generatorConnection_);
        generatorConnection_->eventJournalHandler()->setClock(clock_);
        threads_->start();
        generator_.setThreadContainer(threads_->threadContainer());
        generator_.setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        generator_.setDataBaseConnection(generatorConnection_.get());

        feed_.setPoster(poster_->poster());
        STVDeviceEntry device;
        device.setMountPoint("/media/u/Data");
        dispatcher_.setDeviceEntry(device);
        dispatcher_.setDelegate(generatorOwner_);
        dispatcher_.setOperationManager(manager_);
        dispatcher_.setEventWatcher(watcher_);
        dispatcher_.setBackupEventProcessor(&feed_);
        manager_->setDelegate(dispatcherOwner_);
        watcher_->setScheduler(clock_);
        watcher_->setDelegate(&passes_);
        watcher_->setEventJournalAccessor(journal_);
        watcher_->setDatabaseConnection(connection_.get());
    }
    void TearDown() override {
        watcher_->stop();
        manager_->cancelAllOperations();
        threads_->stop();
    }

    STVEventJournalEntry journal(const char* type, int64_t retryCount = 0,
                                 std::chrono::seconds age = 10s) {
        return journalFor(*file_, type, retryCount, age);
    }
    STVEventJournalEntry journalFor(const STVDrivenFile& file, const char* type,
                                    int64_t retryCount = 0, std::chrono::seconds age = 10s) {
        STVEventJournalEntry entry;
        entry.setEventType(type);
        entry.setEventDate(now() - age);
        entry.setFileId(file.file_id());
        entry.setPath("/" + file.name_short().value_or(""));
        entry.setOriginalPath("/old " + file.name_short().value_or(""));
        entry.setRetryCount(retryCount);
        EXPECT_TRUE(journal_->addEventJournalEntry(entry));
        return entry;
    }
    STVDrivenFile fileWithPath() {
        STVDrivenFile file = *file_;
        file.setFilePath("/a.txt");
        return file;
    }
    // Waits until the generator has written what it was asked to.
    void settle() {
        generator_.performSelector([] {}, true);
    }
    std::string rows() {
        settle();
        return sqlite3("SELECT event_type, retry_count FROM eventjournal");
    }
    // Has the watcher fetch now, and answers the new operation it led to, once started.
    std::shared_ptr<ManualOperation> fetch() {
        const auto before = dispatcher_.madeCount();
        watcher_->fireNow();
        clock_->advance(0s);
        if (dispatcher_.madeCount() == before) return nullptr;
        auto operation = dispatcher_.last();
        EXPECT_TRUE(operation->started.wait());
        return operation;
    }
    // Waits until the queue has let go of its finished operation.
    void waitForEmptyQueue() {
        ASSERT_TRUE(testsupport::eventually([&] {
            return dispatcher_.countOfEventsToFind() == STVEventDispatcher::kOperationsQueued;
        }));
    }

    // Rows of `count` files in the folder, "f0", "f1", ..., all removed with the folder: the
    // rows have lost their names.
    std::vector<std::shared_ptr<STVDrivenFile>> removedFiles(
        const std::shared_ptr<STVDrivenFile>& folder, int count) {
        std::vector<std::shared_ptr<STVDrivenFile>> files;
        for (int i = 0; i < count; ++i)
            files.push_back(model(folder->file_id(), "f" + std::to_string(i), false, 1));
        files_->addFiles(files);
        sqlite3("UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id = '" +
                *folder->file_id() + "' OR parent_id = '" + *folder->file_id() + "'");
        return files;
    }
    // A row for written_, to be journalled together.
    void row(const char* type, const STVDrivenFile& file, const std::string& path,
             std::chrono::seconds age) {
        STVEventJournalEntry& entry = written_.emplace_back();
        entry.setEventType(std::string(type));
        entry.setEventDate(now() - age);
        entry.setFileId(file.file_id());
        entry.setPath(path);
        entry.setRetryCount(0);
    }
    // Passes, each asked for at once, until `made` operations are made (ten at most): how many
    // passes there were, and what was logged meanwhile.
    std::pair<int, std::string> passesUntilMade(std::size_t made) {
        watcher_->start();
        const int before = passes_.passes;
        const std::string log = testing_support::capturedLog([&] {
            for (int pass = 0; pass < 10 && dispatcher_.madeCount() < made; ++pass) {
                watcher_->fireNow();
                clock_->advance(0s);
            }
        });
        return {passes_.passes - before, log};
    }

    std::shared_ptr<STVDrivenFile> root_;
    std::shared_ptr<STVDrivenFile> file_;
    std::vector<STVEventJournalEntry> written_;
    STVDBEventJournalTableHandler* journal_ = nullptr;
    std::unique_ptr<STVDeviceDatabaseConnection> generatorConnection_;
    std::shared_ptr<STVSimpleActiveThreadManager> threads_ =
        std::make_shared<STVSimpleActiveThreadManager>();
    // Shared, as the agent holds them: the dispatcher and the operation manager hold their
    // delegates weakly.
    std::shared_ptr<STVFileEventGenerator> generatorOwner_ =
        std::make_shared<STVFileEventGenerator>();
    STVFileEventGenerator& generator_ = *generatorOwner_;
    std::shared_ptr<testsupport::RecordingEventPoster> poster_ =
        std::make_shared<testsupport::RecordingEventPoster>();
    STVBackupEventProcessor feed_{clock_};
    std::shared_ptr<STVOperationManager> manager_ = std::make_shared<STVOperationManager>(clock_);
    std::shared_ptr<STVEventWatcher> watcher_ = std::make_shared<STVEventWatcher>();
    std::shared_ptr<TestDispatcher> dispatcherOwner_ =
        std::make_shared<TestDispatcher>("LOCAL-1", std::weak_ptr<STVClient>());
    TestDispatcher& dispatcher_ = *dispatcherOwner_;
    // The watcher's delegate: the dispatcher, its passes counted.
    PassCounter passes_{dispatcher_};
};

TEST_F(EventDispatcherTest, RowsBecomeOperationsOfTheirTypeWithPathsOnTheVolume) {
    dispatcher_.realOperations = true;
    const auto file = fileWithPath();

    auto backup = std::dynamic_pointer_cast<STVBackupOperation>(
        dispatcher_.operationWithEvent(journal(kEventTypeScanned), file));
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->fsPath(), "/media/u/Data/a.txt");
    EXPECT_EQ(backup->dbPath(), "/a.txt");
    EXPECT_EQ(backup->deviceId(), "LOCAL-1");

    auto rename = std::dynamic_pointer_cast<STVFileRenameOperation>(
        dispatcher_.operationWithEvent(journal(kEventTypeRenamed), file));
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->dbFileOldPath(), "/old a.txt");
    EXPECT_EQ(rename->dbFileNewPath(), "/a.txt");
    EXPECT_EQ(rename->deviceId(), "LOCAL-1");

    // A deletion first cancels what the queue still holds for the same file.
    auto queued = std::make_shared<ManualOperation>("Backup");
    queued->setFileId(*file_->file_id());
    manager_->addOperation(queued);
    const auto deletedRow = journal(kEventTypeDeleted);
    auto deletion = std::dynamic_pointer_cast<STVFileDeleteOperation>(
        dispatcher_.operationWithEvent(deletedRow, file));
    ASSERT_TRUE(deletion);
    EXPECT_TRUE(queued->isCancelled());
    EXPECT_EQ(deletion->filePath(), "/a.txt");
    EXPECT_EQ(deletion->fullLocalFilePath(), "/media/u/Data/a.txt");
    EXPECT_EQ(deletion->fileId(), *file_->file_id());
    EXPECT_EQ(deletion->eventId(), *deletedRow.eventJournalId());

    STVEventJournalEntry unknown = journal(kEventTypeChanged);
    unknown.setEventType("Touched");
    EXPECT_EQ(dispatcher_.operationWithEvent(unknown, file), nullptr);

    // An older row's loosely written path still names its file; a row without one names none.
    STVEventJournalEntry loose = journal(kEventTypeRenamed);
    loose.setOriginalPath("old//a.txt/");
    auto looseRename = std::dynamic_pointer_cast<STVFileRenameOperation>(
        dispatcher_.operationWithEvent(loose, file));
    ASSERT_TRUE(looseRename);
    EXPECT_EQ(looseRename->dbFileOldPath(), "/old/a.txt");
    STVEventJournalEntry pathless = journal(kEventTypeRenamed);
    pathless.setOriginalPath("");
    EXPECT_EQ(dispatcher_.operationWithEvent(pathless, file), nullptr);
}

// The row names the file where it was when its change was recorded; it has moved since, and
// its file row says where it is now. The file shown as being processed is the one the upload
// reads and names.
TEST_F(EventDispatcherTest, AnUploadOfAFileMovedWhileItWaitedShowsWhereTheFileIsNow) {
    dispatcher_.realOperations = true;
    STVDrivenFile moved = *file_;
    moved.setFilePath("/b.txt");

    auto operation = dispatcher_.operationWithEvent(journal(kEventTypeChanged), moved);
    auto backup = std::dynamic_pointer_cast<STVBackupOperation>(operation);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->dbPath(), "/b.txt");
    EXPECT_EQ(backup->fsPath(), "/media/u/Data/b.txt");
    EXPECT_EQ(operation->fullLocalFilePath(), "/media/u/Data/b.txt");
}

TEST_F(EventDispatcherTest, EachResultSettlesTheRowAsItShould) {
    struct Case {
        const char* name;
        bool successful;
        std::optional<STVError> error;
        bool cancelled;
        std::string rowsAfter;
    };
    const std::vector<Case> cases = {
        {"success", true, std::nullopt, false, ""},
        {"obsolete row", false, STVError(kSTVEventErrorDomain, 0), false, ""},
        {"service error 0 is no obsolete row", false, STVError(kSTVServiceErrorDomain, 0), false,
         "Changed|1"},
        {"other failure", false, STVError(kSTVServiceErrorDomain, 5), false, "Changed|1"},
        {"network failure", false, STVError(kSTVServiceErrorDomain, 2), false, "Changed|0"},
        {"failure without an error", false, std::nullopt, false, "Changed|0"},
        {"cancelled", false, std::nullopt, true, "Changed|0"},
        {"cancelled after success", true, std::nullopt, true, ""},
    };
    watcher_->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal(kEventTypeChanged);
        auto operation = fetch();
        ASSERT_TRUE(operation);
        EXPECT_EQ(dispatcher_.countOfEventsToFind(), STVEventDispatcher::kOperationsQueued - 1);
        if (c.cancelled) {
            operation->runsOnWhenCancelled = c.successful;
            operation->cancel();
        }
        operation->finish(c.successful, c.error);
        waitForEmptyQueue();
        EXPECT_EQ(rows(), c.rowsAfter);
        journal_->removeEntryWithEventJournalId(operation->eventId());
        clock_->advance(3s);  // past any hold, with nothing to fetch
    }
}

// A service out of reach or unavailable holds the next fetch back, longer each time up to 30 s,
// or as long as the service asked; a file event meanwhile does not bring it forward,
// no try is counted, and once the service has answered the next outage starts quickly again.
TEST_F(EventDispatcherTest, NetworkFailuresHoldTheNextFetchLongerEachTimeAndCountNothing) {
    const auto unavailable = [](std::optional<std::int64_t> retryAfter) {
        platform::Value info = platform::Value::dictionary({});
        if (retryAfter) info.set(kSTVServiceErrorRetryAfterKey, *retryAfter);
        return STVError(kSTVServiceErrorDomain, 2, info);
    };
    struct Failure {
        STVError error;
        std::chrono::milliseconds hold;
    };
    const STVError unreachable(kSTVServiceErrorDomain, 2);
    const std::vector<Failure> outage = {
        {unreachable, 1s},
        {unavailable(std::nullopt), 1s},
        {unreachable, 1s},
        {unreachable, 2s},
        {unavailable(std::nullopt), 4s},
        {unreachable, 8s},
        {unreachable, 16s},
        {unreachable, 30s},
        {unreachable, 30s},
        {unavailable(120), 120s},
        {unavailable(10), 30s},
        {unavailable(86400), 300s},
        {unreachable, 30s},
    };
    journal(kEventTypeChanged);
    watcher_->start();
    auto operation = fetch();
    ASSERT_TRUE(operation);
    const auto failAndWait = [&](const Failure& failure) {
        const auto attempts = dispatcher_.madeCount();
        operation->finish(false, failure.error);
        waitForEmptyQueue();
        clock_->advance(failure.hold - 100ms);
        // A change of a file asks for a pass: it waits too.
        watcher_->fireNow();
        clock_->advance(0s);
        EXPECT_EQ(dispatcher_.madeCount(), attempts);
        clock_->advance(100ms);
        ASSERT_EQ(dispatcher_.madeCount(), attempts + 1);
        operation = dispatcher_.last();
        ASSERT_TRUE(operation->started.wait());
    };
    for (std::size_t attempt = 0; attempt < outage.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        failAndWait(outage[attempt]);
    }
    EXPECT_EQ(rows(), "Changed|0");

    // The service answers: the row goes, and the next outage begins with quick retries.
    operation->finish(true);
    waitForEmptyQueue();
    ASSERT_TRUE(testsupport::eventually([&] { return rows().empty(); }));
    clock_->advance(3s);
    journal(kEventTypeChanged);
    operation = fetch();
    ASSERT_TRUE(operation);
    failAndWait({unreachable, 1s});
}

// While one file's operation runs, the next file's row is already looked up and its operation
// waits in the queue, so it starts as soon as the first ends; the queue still runs one at a
// time. A newer row of a file whose operation is on its way is left until that one is settled.
TEST_F(EventDispatcherTest,
       TheNextFilesOperationWaitsQueuedWhileOneRunsButNotAnotherOfTheSameFile) {
    const auto other = add(root_, "b.txt", false, 10);
    journal(kEventTypeChanged, 0, 10s);
    journalFor(*other, kEventTypeChanged, 0, 9s);
    watcher_->start();
    clock_->advance(0s);
    ASSERT_EQ(dispatcher_.madeCount(), 2u);
    const auto first = dispatcher_.at(0);
    const auto second = dispatcher_.at(1);
    ASSERT_TRUE(first->started.wait());
    EXPECT_FALSE(second->started.isRaised()) << "one operation at a time";
    EXPECT_EQ(dispatcher_.countOfEventsToFind(), STVEventDispatcher::kOperationsQueued - 2);

    first->finish(true);
    ASSERT_TRUE(second->started.wait());
    // The file of the running operation has a newer row: it is passed by, not queued behind it.
    journalFor(*other, kEventTypeChanged, 0, 6s);
    watcher_->fireNow();
    clock_->advance(0s);
    EXPECT_EQ(dispatcher_.madeCount(), 2u);

    second->finish(true);
    ASSERT_TRUE(testsupport::eventually([&] {
        clock_->advance(0s);
        return dispatcher_.madeCount() == 3u;
    }));
    ASSERT_TRUE(dispatcher_.last()->started.wait());
    dispatcher_.last()->finish(true);
    waitForEmptyQueue();
    EXPECT_EQ(rows(), "");
}

// The queue is filled in one look at the journal, and again only once it has run down to a few
// operations: not one look for every operation that ends.
TEST_F(EventDispatcherTest, TheQueueIsFilledAgainOnceItHasRunDown) {
    constexpr auto kQueued = STVEventDispatcher::kOperationsQueued;
    constexpr auto kRefill = STVEventDispatcher::kOperationsQueuedToRefill;
    const int files = kQueued + (kQueued - kRefill);
    for (int i = 0; i < files; ++i) {
        const auto file = add(root_, "f" + std::to_string(i), false, 10);
        journalFor(*file, kEventTypeChanged, 0, std::chrono::seconds(100 - i));
    }
    watcher_->start();
    clock_->advance(0s);
    ASSERT_EQ(dispatcher_.madeCount(), static_cast<std::size_t>(kQueued));
    for (int ended = 0; ended < kQueued - kRefill; ++ended) {
        SCOPED_TRACE(ended);
        EXPECT_EQ(dispatcher_.madeCount(), static_cast<std::size_t>(kQueued))
            << "the queue still holds more than " << kRefill;
        const auto running = dispatcher_.at(static_cast<std::size_t>(ended));
        ASSERT_TRUE(running->started.wait());
        running->finish(true);
        ASSERT_TRUE(dispatcher_.at(static_cast<std::size_t>(ended) + 1)->started.wait());
        settle();
        watcher_->fireNow();
        clock_->advance(0s);
    }
    ASSERT_TRUE(testsupport::eventually([&] {
        clock_->advance(0s);
        return dispatcher_.madeCount() == static_cast<std::size_t>(files);
    }));
    for (auto i = static_cast<std::size_t>(kQueued - kRefill); i < static_cast<std::size_t>(files);
         ++i) {
        ASSERT_TRUE(dispatcher_.at(i)->started.wait());
        dispatcher_.at(i)->finish(true);
    }
    waitForEmptyQueue();
    EXPECT_EQ(rows(), "");
}

// A failure sends what waited queued behind it back to the journal, so the rows are taken again
// in their order: the failed row (a move keeps its place) before the one after it.
TEST_F(EventDispatcherTest, AFailedOperationSendsTheOneQueuedBehindItBackToTheJournal) {
    const auto other = add(root_, "b.txt", false, 10);
    const struct {
        const char* what;
        std::optional<STVError> error;
        std::chrono::milliseconds wait;
    } cases[] = {{"network failure", STVError(kSTVServiceErrorDomain, 2), 2000ms},
                 {"other failure", STVError(kSTVServiceErrorDomain, 5), 0ms}};
    watcher_->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto move = journal(kEventTypeRenamed, 0, 10s);
        const auto next = journalFor(*other, kEventTypeRenamed, 0, 9s);
        const auto made = dispatcher_.madeCount();
        watcher_->fireNow();
        clock_->advance(0s);
        ASSERT_EQ(dispatcher_.madeCount(), made + 2);
        const auto failed = dispatcher_.at(made);
        const auto behind = dispatcher_.at(made + 1);
        ASSERT_TRUE(failed->started.wait());
        failed->finish(false, c.error);
        waitForEmptyQueue();
        EXPECT_FALSE(behind->started.isRaised());
        EXPECT_TRUE(behind->isCancelled());

        settle();
        ASSERT_TRUE(testsupport::eventually([&] {
            clock_->advance(c.wait);
            return dispatcher_.madeCount() >= made + 4;
        }));
        EXPECT_EQ(dispatcher_.at(made + 2)->eventId(), *move.eventJournalId());
        EXPECT_EQ(dispatcher_.at(made + 3)->eventId(), *next.eventJournalId());
        for (std::size_t i = made + 2; i < made + 4; ++i) {
            ASSERT_TRUE(dispatcher_.at(i)->started.wait());
            dispatcher_.at(i)->finish(true);
        }
        waitForEmptyQueue();
        EXPECT_EQ(rows(), "");
    }
}

TEST_F(EventDispatcherTest, ARowIsTriedSixTimesAndThenDroppedWithAnErrorLine) {
    const auto file = fileWithPath();
    const auto fifth = journal(kEventTypeChanged, 5);
    dispatcher_.eventWatcherFoundEvent(*watcher_, fifth, file);
    EXPECT_EQ(dispatcher_.madeCount(), 1u);

    const auto sixth = journal(kEventTypeChanged, 6);
    const std::string log = testing_support::capturedLog(
        [&] { dispatcher_.eventWatcherFoundEvent(*watcher_, sixth, file); });
    EXPECT_EQ(dispatcher_.madeCount(), 1u);
    EXPECT_EQ(
        testing_support::occurrences(log, "[ERROR] Max retry count exceeded for file '/a.txt'"),
        1u);
    settle();
    EXPECT_EQ(sqlite3("SELECT retry_count FROM eventjournal"), "5");
}

TEST_F(EventDispatcherTest, ARowInProcessMakesNoOperationAndOneCancelledBeforeItRanIsTakenAgain) {
    const auto file = fileWithPath();
    const auto changed = journal(kEventTypeChanged);
    dispatcher_.eventWatcherFoundEvent(*watcher_, changed, file);
    ASSERT_TRUE(dispatcher_.last()->started.wait());
    dispatcher_.eventWatcherFoundEvent(*watcher_, changed, file);
    EXPECT_EQ(dispatcher_.madeCount(), 1u);

    // Queued behind the first, then cancelled before it ran: it ends without a report.
    const auto scanned = journal(kEventTypeScanned);
    dispatcher_.eventWatcherFoundEvent(*watcher_, scanned, file);
    ASSERT_EQ(dispatcher_.madeCount(), 2u);
    manager_->cancelAllOperations();
    waitForEmptyQueue();

    // So the row is no longer in process, and is taken again. (Whether a later deletion of its
    // file overtook it, the journal watcher asks in the pass that hands it over.)
    journal(kEventTypeDeleted, 0, 0s);
    dispatcher_.eventWatcherFoundEvent(*watcher_, scanned, file);
    EXPECT_EQ(dispatcher_.madeCount(), 3u);

    // A move goes as well: the deletion names the path it leads to, where the service holds the
    // file only once it has been told of the move.
    dispatcher_.eventWatcherFoundEvent(*watcher_, journal(kEventTypeRenamed, 0, 5s), file);
    EXPECT_EQ(dispatcher_.madeCount(), 4u);
}

TEST_F(EventDispatcherTest, AnEndedRowIsNotTakenAgainBeforeTheWriterHasSettledIt) {
    const auto file = fileWithPath();
    const auto changed = journal(kEventTypeChanged);
    dispatcher_.eventWatcherFoundEvent(*watcher_, changed, file);
    ASSERT_TRUE(dispatcher_.last()->started.wait());

    // The writer's thread is busy, so the row's settling waits behind it.
    std::promise<void> release;
    generator_.performSelector([done = release.get_future().share()] { done.wait(); }, false);
    dispatcher_.last()->finish(true);
    waitForEmptyQueue();
    dispatcher_.eventWatcherFoundEvent(*watcher_, changed, file);
    EXPECT_EQ(dispatcher_.madeCount(), 1u);

    release.set_value();
    settle();
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "0");
}

// The writer's thread ends (as a device's threads do for a database back-up) with the row's
// steps still queued behind its current one. They are kept and run on the thread of the next
// start, so the row is settled; dropped with the workers instead, the row is left as it was.
// Either way the row is no longer held as settling, so it can be taken again.
TEST_F(EventDispatcherTest, ARowWhoseWritersThreadEndedBeforeItsStepsIsSettledOrTakenAgain) {
    const struct {
        const char* what;
        bool dropWork;
        const char* rowsAfter;
    } cases[] = {{"kept for the next start", false, ""},
                 {"dropped with the workers", true, "Changed|0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = fileWithPath();
        const auto changed = journal(kEventTypeChanged);
        const auto made = dispatcher_.madeCount();
        dispatcher_.eventWatcherFoundEvent(*watcher_, changed, file);
        ASSERT_TRUE(dispatcher_.last()->started.wait());

        // The writer's thread is busy until told to stop.
        testsupport::Flag busy;
        generator_.performSelector(
            [&busy] {
                busy.raise();
                while (!platform::Thread::current()->isCancelled())
                    std::this_thread::sleep_for(1ms);
            },
            false);
        ASSERT_TRUE(busy.wait());
        dispatcher_.last()->finish(true);
        waitForEmptyQueue();
        // The row's steps (its removal, then the settling) wait behind the current call.
        const auto loop = threads_->threadContainer()->runLoop();
        ASSERT_TRUE(testsupport::eventually([&] { return loop->pendingPerforms() >= 2; }));
        threads_->stop();
        if (c.dropWork) threads_->takeUnfinishedWork();

        threads_->start();
        generator_.setThreadContainer(threads_->threadContainer());
        EXPECT_EQ(rows(), c.rowsAfter);
        dispatcher_.eventWatcherFoundEvent(*watcher_, changed, file);
        EXPECT_EQ(dispatcher_.madeCount(), made + 2);
        ASSERT_TRUE(dispatcher_.last()->started.wait());
        dispatcher_.last()->finish(true);
        waitForEmptyQueue();
        EXPECT_EQ(rows(), "");
    }
}

// A row that names no place, or an upload whose file row has none (the file was deleted, its
// row has lost its name, or its parents do not lead to the root row), makes no operation: never one
// at the volume's root or at the folder above. The row goes with one WARN line, and the next pass
// does not say it again.
TEST_F(EventDispatcherTest, ARowOrFileWithoutAPathMakesNoOperationAndSaysSoOnce) {
    const auto deleted = add(root_, "gone.txt", false, 10);
    sqlite3("UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id = '" +
            *deleted->file_id() + "'");
    // Its folder hangs below a row that is not there: the file is nowhere, not at "/lost/b.txt".
    const auto lost = add(root_, "lost", true);
    const auto orphan = add(lost, "b.txt", false, 10);
    sqlite3("UPDATE file SET parent_id = 'NOT-A-ROW' WHERE file_id = '" + *lost->file_id() + "'");
    const struct {
        const char* what;
        const STVDrivenFile& file;
        const char* type;
        const char* path;
        const char* originalPath;
    } cases[] = {
        {"an upload of a deleted file", *deleted, kEventTypeChanged, "/gone.txt", ""},
        {"an upload of a file whose parents do not reach the root", *orphan, kEventTypeChanged,
         "/lost/b.txt", ""},
        {"a deletion without a path", *file_, kEventTypeDeleted, "", ""},
        {"a move without the path it came from", *file_, kEventTypeRenamed, "/a.txt", ""},
    };
    watcher_->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        STVEventJournalEntry entry;
        entry.setEventType(std::string(c.type));
        entry.setEventDate(now() - 10s);
        entry.setFileId(c.file.file_id());
        entry.setPath(std::string(c.path));
        entry.setOriginalPath(std::string(c.originalPath));
        ASSERT_TRUE(journal_->addEventJournalEntry(entry));
        const std::string log = testing_support::capturedLog([&] {
            EXPECT_EQ(fetch(), nullptr);
            settle();
            EXPECT_EQ(fetch(), nullptr);
        });
        EXPECT_EQ(testing_support::occurrences(
                      log, "[WARN] Event was removed because it names no place to work at: "),
                  1u);
        EXPECT_EQ(rows(), "");
    }
}

// A folder of thousands of files put in while the service was held, and removed before any of
// them was sent, leaves a deletion row for each file, rows of files a scan wrote after they
// were deleted (they name no place), and the folder's deletion. The folder's deletion is the one
// request: the service deletes what it holds there with it, and its settling takes the rows of
// the files along. The rows that name no place go in the same pass, with one line for their
// folder, and the file beside the folder goes in that pass too. Before, every file's deletion was
// a request of its own, and the rows that name no place went a dozen a pass, a line each.
TEST_F(EventDispatcherTest, TheRowsOfAFolderRemovedBeforeTheyWereSentCostOneRequestAndFewPasses) {
    constexpr int kFiles = 3000;
    dispatcher_.deletionsSettleAsDeletions = true;
    const auto burst = add(root_, "burst", true);
    const auto files = removedFiles(burst, kFiles);
    for (int i = 0; i < kFiles; ++i)
        row(kEventTypeDeleted, *files[i], "/burst/f" + std::to_string(i), 40s);
    for (int i = 0; i < kFiles / 2; ++i)
        row(kEventTypeScanned, *files[i], "/burst/f" + std::to_string(i), 35s);
    row(kEventTypeDeleted, *burst, "/burst", 30s);
    const auto beside = add(root_, "beside.txt", false, 1);
    row(kEventTypeCreated, *beside, "/beside.txt", 30s);
    ASSERT_EQ(journal_->addEventJournalEntries(written_), static_cast<int>(written_.size()));
    const std::string folderDeletion = *written_[written_.size() - 2].eventJournalId();

    const auto [passes, log] = passesUntilMade(2);
    EXPECT_LE(passes, 2);
    ASSERT_EQ(dispatcher_.madeCount(), 2u);
    EXPECT_EQ(dispatcher_.at(0)->eventId(), folderDeletion);
    EXPECT_EQ(dispatcher_.at(1)->eventId(), *written_.back().eventJournalId());
    EXPECT_EQ(testing_support::occurrences(
                  log, "[WARN] Event was removed because it names no place to work at: "),
              1u);
    EXPECT_NE(log.find("and " + std::to_string(kFiles / 2 - 1) + " more rows of files in '/burst'"),
              std::string::npos);
    EXPECT_EQ(sqlite3("SELECT event_type, count(*) FROM eventjournal GROUP BY event_type"),
              "Created|1\nDeleted|" + std::to_string(kFiles + 1));

    // The folder's deletion done, nothing of the folder is left to send.
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(dispatcher_.at(i)->started.wait());
        dispatcher_.at(i)->finish(true);
    }
    waitForEmptyQueue();
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE parent_id = '" + *burst->file_id() + "'"),
              "0");
    EXPECT_EQ(dispatcher_.madeCount(), 2u);
}

// Rows that name no place (uploads of files deleted since, whose deletions have gone) are dropped
// in the pass that finds them, together, and leave their room to the rows behind them: the file
// beside their folder goes in that pass. Before, each took the place of a row handed over, so a
// dozen went a pass, with a WARN line each, and the rows behind them waited.
TEST_F(EventDispatcherTest, RowsThatNameNoPlaceGoTogetherAndHoldNothingBack) {
    constexpr int kFiles = 1500;
    const auto burst = add(root_, "burst", true);
    const auto files = removedFiles(burst, kFiles);
    for (int i = 0; i < kFiles; ++i)
        row(kEventTypeScanned, *files[i], "/burst/f" + std::to_string(i), 40s);
    const auto beside = add(root_, "beside.txt", false, 1);
    row(kEventTypeCreated, *beside, "/beside.txt", 30s);
    ASSERT_EQ(journal_->addEventJournalEntries(written_), static_cast<int>(written_.size()));

    const auto [passes, log] = passesUntilMade(1);
    EXPECT_LE(passes, 1);
    ASSERT_EQ(dispatcher_.madeCount(), 1u);
    EXPECT_EQ(dispatcher_.at(0)->eventId(), *written_.back().eventJournalId());
    EXPECT_EQ(testing_support::occurrences(
                  log, "[WARN] Event was removed because it names no place to work at: "),
              1u);
    EXPECT_EQ(rows(), "Created|0");
}

TEST_F(EventDispatcherTest, AFailedUploadStillFeedsItsPathAndCountsTheFailure) {
    dispatcher_.realOperations = true;
    auto operation = dispatcher_.operationWithEvent(journal(kEventTypeChanged), fileWithPath());
    ASSERT_TRUE(operation);
    dispatcher_.operationManagerDidFinishExecuteOperation(*manager_, *operation,
                                                          STVError(kSTVServiceErrorDomain, 7));
    settle();
    feed_.sync();
    clock_->advance(3s);
    feed_.sync();
    ASSERT_FALSE(poster_->posts().empty());
    EXPECT_EQ(poster_->posts().front().paths, std::vector<std::string>{"/media/u/Data/a.txt"});
    EXPECT_EQ(rows(), "Changed|1");
    // The row rests again, from the failure on, before it is tried again: its tries are not
    // spent at once.
    EXPECT_EQ(sqlite3("SELECT event_date FROM eventjournal"), DBFormat::dbFormat(now() - 3s));
}

// A file whose file system held a read (a FUSE program that does not answer) is tried again for
// as long as that lasts: its row rests as after any failure, but no try is counted, so that it
// is never dropped for its file system's silence.
TEST_F(EventDispatcherTest, AnUploadGivenUpForAHeldReadRestsWithoutCountingATry) {
    dispatcher_.realOperations = true;
    auto operation = dispatcher_.operationWithEvent(journal(kEventTypeChanged), fileWithPath());
    ASSERT_TRUE(operation);
    dispatcher_.operationManagerDidFinishExecuteOperation(
        *manager_, *operation, STVRsyncUpdateTransaction::readStalled("/"));
    settle();
    feed_.sync();
    clock_->advance(3s);
    feed_.sync();
    EXPECT_EQ(rows(), "Changed|0");
    EXPECT_EQ(sqlite3("SELECT event_date FROM eventjournal"), DBFormat::dbFormat(now() - 3s));
}

// An upload ends and reports on its own thread (the main thread, for transfers) while the
// device's workers are torn down, as a repair, a removal, a log-out or the agent's end do: the
// workers are unbound from their threads, the operations cancelled and the dispatcher and
// writer let go, their delegates left as they are. Neither may be freed while the report is still
// inside it; they go once it has returned. Held once in the dispatcher, once in the writer.
TEST_F(EventDispatcherTest, WorkersTornDownWhileAFinishReportIsUnderWayGoOnlyAfterIt) {
    for (const bool inWriter : {false, true}) {
        SCOPED_TRACE(inWriter ? "held in the writer" : "held in the dispatcher");
        auto report = std::make_shared<HeldReport>(inWriter);
        auto generator = std::make_shared<ReportingGenerator>(report->writer);
        generator->setThreadContainer(threads_->threadContainer());
        generator->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        generator->setDataBaseConnection(generatorConnection_.get());
        auto dispatcher = std::make_shared<ReportingDispatcher>(report->dispatcher);
        dispatcher->setDeviceEntry(dispatcher_.deviceEntry());
        dispatcher->setDelegate(generator);
        dispatcher->setOperationManager(manager_);
        dispatcher->setEventWatcher(watcher_);
        manager_->setDelegate(dispatcher);
        watcher_->setDelegate(dispatcher.get());

        dispatcher->eventWatcherFoundEvent(*watcher_, journal(kEventTypeChanged), fileWithPath());
        const auto operation = dispatcher->last();
        ASSERT_TRUE(operation);
        ASSERT_TRUE(operation->started.wait());
        auto finishing = std::async(std::launch::async, [operation] { operation->finish(true); });
        ASSERT_TRUE(report->entered.wait());

        // The teardown, in the order the device's is made.
        generator->setThreadContainer(nullptr);
        manager_->cancelAllOperations();
        generator.reset();
        dispatcher.reset();
        EXPECT_EQ(report->freedWhileInside, 0);

        report->release.raise();
        finishing.get();
        EXPECT_EQ(report->freedWhileInside, 0);
        EXPECT_EQ(report->freed, 2);
        waitForEmptyQueue();
        journal_->removeEntryWithEventJournalId(operation->eventId());
    }
}

}  // namespace
