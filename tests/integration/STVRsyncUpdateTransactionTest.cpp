#include "agent/backup/STVRsyncUpdateTransaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/backup/FileContent.h"
#include "agent/backup/STVBackupOperation.h"
#include "agent/backup/STVFileDeleteOperation.h"
#include "agent/backup/STVFileRenameOperation.h"
#include "agent/backup/STVOperationManagerDBAccessor.h"
#include "agent/client/Base64.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/database/JournalNotices.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "platform/FileFacts.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "support/RandomContent.h"
#include "support/Waiting.h"

using namespace service_testing;
using namespace std::chrono_literals;

namespace {

using testsupport::randomText;
using testsupport::writeFile;

std::optional<std::string> description(const STVError& error) {
    if (!error.userInfo()) return std::nullopt;
    for (const char* key : {kSTVServiceErrorDescriptionKey, "NSLocalizedDescription"}) {
        if (const auto* text = error.userInfo()->find(key); text && text->asText())
            return *text->asText();
    }
    return std::nullopt;
}

// A device database with the journal event the uploads belong to, the accessor over it, writing
// on a thread of its own, and a connection of the journal's writers, which tells the notices.
class ResumeState {
  public:
    ResumeState() {
        journal->setJournalNotices(notices);
        auto writer = STVDeviceDatabaseConnection::create(folder_ / "device.db", nullptr);
        reader_ = STVDeviceDatabaseConnection::create(folder_ / "device.db", nullptr);
        // The journal row without its file row: the outside tool does not enforce the key.
        testing_support::captureOutput(
            {"sqlite3", folder_ / "device.db",
             "INSERT INTO eventjournal (eventjournal_id, event_type, event_date, file_id, path) "
             "VALUES ('E1', 'Changed', '2020-01-01 00:00:00', 'F1', '/big')"});
        threads_->start();
        accessor->setThreadContainer(threads_->threadContainer());
        accessor->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        accessor->setDbConnection(std::move(writer));
        accessor->setReadonlydbConnection(reader_);
    }
    ~ResumeState() {
        accessor->stop();
        threads_->stop();
    }
    // The file row F1 at "/<name>" of a device mounted at `mountPoint`.
    void placeFile(const std::string& mountPoint, const std::string& name) {
        testing_support::captureOutput(
            {"sqlite3", folder_ / "device.db",
             "INSERT INTO device (device_id, account_id, mount_point) VALUES ('D1', 'A1', '" +
                 mountPoint +
                 "'); INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, "
                 "name_long, modify_date, size) VALUES ('" +
                 kNilFileID +
                 "', NULL, 'D1', 1, '', '', '2020-01-01 00:00:00.0000000', 0), ('F1', '" +
                 kNilFileID + "', 'D1', 0, '" + name + "', '" + name +
                 "', '2020-01-01 00:00:00.0000000', 0)"});
    }
    std::uint64_t storedOffset() {
        auto stored = accessor->storedTransactionForFileWithID("F1");
        return stored ? static_cast<std::uint64_t>(stored->offset) : 0;
    }

    // What the journal's writers tell of the row E1, from now on.
    std::shared_ptr<const JournalNotices::Watch> watchRow() {
        return notices->watch("E1", "F1", nullptr);
    }

    testing_support::TemporaryFolder folder_;
    std::shared_ptr<STVDeviceDatabaseConnection> reader_;
    std::shared_ptr<STVSimpleActiveThreadManager> threads_ =
        std::make_shared<STVSimpleActiveThreadManager>();
    std::shared_ptr<STVOperationManagerDBAccessor> accessor =
        std::make_shared<STVOperationManagerDBAccessor>();
    std::shared_ptr<JournalNotices> notices = JournalNotices::create();
    std::unique_ptr<STVDeviceDatabaseConnection> journal =
        STVDeviceDatabaseConnection::create(folder_ / "device.db", nullptr);
};

// A "Changed" row of the file F1, as the journal's writer makes it.
STVEventJournalEntry newerChange() {
    STVEventJournalEntry changed;
    changed.setEventType(std::string(kEventTypeChanged));
    changed.setEventDate(FileDate::now());
    changed.setFileId(std::string("F1"));
    changed.setPath(std::string("/big"));
    return changed;
}

class UploadTest : public ServiceTest {
  protected:
    void SetUp() override {
        // The service's hold-back runs in virtual time too, moved on whenever it waits.
        scheduler = serviceClock;
        ServiceTest::SetUp();
        deviceId = registerDevice();
        ASSERT_FALSE(deviceId.empty());
    }

    struct Result {
        bool succeeded = false;
        std::optional<STVError> error;
        // The waits the upload asked for, in order.
        std::vector<platform::Scheduler::Duration> waits;
    };

    // Uploads the local file `name` to "/<name>" and runs the main loop and the upload's clock
    // until it reports.
    Result upload(const std::string& name,
                  std::shared_ptr<STVOperationManagerDBAccessor> accessor = nullptr,
                  std::function<void(STVRsyncUpdateTransaction&)> configure = {}) {
        auto transaction = std::make_shared<STVRsyncUpdateTransaction>(*requests, clock);
        transaction->setClient(client);
        transaction->setDeviceId(deviceId);
        transaction->setPlace(volume(), pathOf(name));
        transaction->setFileID("F1");
        transaction->setEventID("E1");
        transaction->setDbAccessor(std::move(accessor));
        if (configure) configure(*transaction);
        Result result;
        bool done = false;
        transaction->setOnSuccess([&] {
            result.succeeded = true;
            done = true;
        });
        transaction->setOnError([&](const STVError& error) {
            result.error = error;
            done = true;
        });
        transaction->start();
        EXPECT_TRUE(pump([&] { return done; }, &result.waits));
        return result;
    }

    // An upload of the local file `name` to "/<name>", started; `result` fills as it reports.
    struct Running {
        std::shared_ptr<STVRsyncUpdateTransaction> transaction;
        std::shared_ptr<Result> result = std::make_shared<Result>();
        std::shared_ptr<bool> done = std::make_shared<bool>(false);
    };
    Running begin(const std::string& name,
                  std::shared_ptr<STVOperationManagerDBAccessor> accessor = nullptr,
                  std::shared_ptr<const JournalNotices::Watch> watch = nullptr) {
        Running running;
        running.transaction = std::make_shared<STVRsyncUpdateTransaction>(*requests, clock);
        auto& transaction = *running.transaction;
        transaction.setClient(client);
        transaction.setDeviceId(deviceId);
        transaction.setPlace(volume(), pathOf(name));
        transaction.setFileID("F1");
        transaction.setEventID("E1");
        transaction.setDbAccessor(std::move(accessor));
        transaction.setRowWatch(std::move(watch));
        transaction.setOnSuccess([result = running.result, done = running.done] {
            result->succeeded = true;
            *done = true;
        });
        transaction.setOnError([result = running.result, done = running.done](const STVError& e) {
            result->error = e;
            *done = true;
        });
        transaction.start();
        return running;
    }

    // Runs the main loop, and both clocks whenever they wait, until `done`; the upload's waits
    // are recorded.
    bool pump(const std::function<bool()>& done,
              std::vector<platform::Scheduler::Duration>* waits = nullptr) {
        return testsupport::runMainLoopUntil([&] {
            if (!serviceClock->pending().empty())
                serviceClock->advance(serviceClock->pending().front().dueIn);
            if (!done() && !clock->pending().empty()) {
                auto wait = clock->pending().front().dueIn;
                // A call at once (the delta handed back from its thread) is no wait.
                if (waits && wait > platform::Scheduler::Duration::zero()) waits->push_back(wait);
                clock->advance(wait);
            }
            return done();
        });
    }

    // The file's modification date put 10 s back: a file that has rested, as the journal hands
    // it over (an upload of a file written in the last 5 s sends a copy of it).
    void rest(const std::string& name) {
        const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                               std::chrono::seconds(10));
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (local_ / name).c_str(), times, 0), 0);
    }

    // The service's copy of "/<name>", written next to the local file for `cmp`.
    std::string storedCopy(const std::string& name) {
        auto reply = service.command({{"command", "file"},
                                      {"clientId", "c1"},
                                      {"deviceId", deviceId},
                                      {"path", "/" + name}});
        if (!reply.value("exists", false)) return "";
        auto bytes = Base64::dataWithBase64EncodedString(reply.value("data", ""));
        std::string path = local_ / (name + ".stored");
        writeFile(path, std::string(bytes->begin(), bytes->end()));
        return path;
    }

    bool sameAsStored(const std::string& name) {
        std::string stored = storedCopy(name);
        if (stored.empty()) return false;
        pid_t pid = fork();
        if (pid == 0) {
            execlp("cmp", "cmp", "-s", (local_ / name).c_str(), stored.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // The service's log entries of `operation` since the last call.
    std::vector<nlohmann::json> newRequests(const std::string& operation) {
        std::vector<nlohmann::json> found;
        auto all = service.requests();
        for (std::size_t i = seen_; i < all.size(); ++i) {
            if (all[i].value("operation", "") == operation) found.push_back(all[i]);
        }
        return found;
    }
    void forgetRequests() { seen_ = service.requests().size(); }

    std::string deviceId;
    // The upload's clock, whose waits are recorded.
    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::ManualScheduler> serviceClock =
        std::make_shared<platform::ManualScheduler>();
    testing_support::TemporaryFolder local_;
    std::size_t seen_ = 0;

    // A backup of the local file `name` to "/<name>", new.
    std::shared_ptr<STVBackupOperation> backupOf(const std::string& name) {
        auto operation = std::make_shared<STVBackupOperation>(
            std::make_shared<STVRsyncUpdateTransaction>(*requests, clock));
        operation->setClient(client);
        operation->setDeviceId(deviceId);
        operation->setPlace(volume(), pathOf(name));
        return operation;
    }

    // The test's folder is the volume: the local file `name` is its file "/<name>".
    MountedVolume volume() const { return MountedVolume(local_.path()); }
    static VolumePath pathOf(const std::string& name) { return *VolumePath::parse("/" + name); }
};

TEST_F(UploadTest, NewFilesGoWholeOrAsAFileTransaction) {
    struct Case {
        std::size_t size;
        bool transaction;
    };
    const Case cases[] = {{0, false}, {1, false}, {5120, false}, {5121, true}, {3 << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "new" + std::to_string(c.size);
        writeFile(local_ / name, randomText(c.size, static_cast<unsigned>(c.size)));
        forgetRequests();
        auto result = upload(name);
        ASSERT_TRUE(result.succeeded)
            << (result.error ? description(*result.error).value_or("") : "");
        EXPECT_TRUE(sameAsStored(name));
        EXPECT_EQ(newRequests("writeFile").size(), c.transaction ? 0u : 1u);
        EXPECT_EQ(newRequests("createTransaction").size(), c.transaction ? 1u : 0u);
        EXPECT_EQ(newRequests("commitTransaction").size(), c.transaction ? 1u : 0u);
        if (c.transaction) {
            EXPECT_NE(newRequests("createTransaction")[0].value("body", "").find(">FILE<"),
                      std::string::npos);
        }
    }
}

// Where an upload stands is a DEBUG line at each change of stage, naming the row, the file and
// the stage, in the order the upload went through them.
TEST_F(UploadTest, EachStageOfAnUploadIsLoggedByName) {
    struct Case {
        std::string name;
        std::size_t size;
        // Sent once before the upload logged: the upload is then an edit, sent as a delta.
        bool sentBefore;
        std::vector<std::string> stages;
    };
    const Case cases[] = {
        {"small", 100, false, {"asking the signature", "sending the file", "concluding", "done"}},
        {"edited",
         200000,
         true,
         {"asking the signature", "making the delta", "creating the transaction RSYNC",
          "reading a chunk", "sending a chunk", "waiting for the service", "committing",
          "concluding", "done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = randomText(c.size, 21);
        writeFile(local_ / c.name, content);
        if (c.sentBefore) {
            ASSERT_TRUE(upload(c.name).succeeded);
            content[c.size / 2] ^= 1;
            writeFile(local_ / c.name, content);
        }
        Result result;
        const std::string log = testing_support::capturedLog([&] { result = upload(c.name); });
        ASSERT_TRUE(result.succeeded);
        std::size_t at = 0;
        for (const auto& stage : c.stages) {
            at = log.find("[DEBUG] Upload of row E1 (file F1 at /" + c.name + "): " + stage, at);
            ASSERT_NE(at, std::string::npos) << stage << " in\n" << log;
        }
    }
}

TEST_F(UploadTest, AnEditedFileSendsOnlyItsDelta) {
    const std::size_t size = 10 << 20;
    std::string content = randomText(size, 7);
    writeFile(local_ / "big", content);
    ASSERT_TRUE(upload("big").succeeded);

    content[size / 2] ^= 1;
    writeFile(local_ / "big", content);
    forgetRequests();
    auto result = upload("big");
    ASSERT_TRUE(result.succeeded);
    EXPECT_TRUE(sameAsStored("big"));
    auto creates = newRequests("createTransaction");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_NE(creates[0].value("body", "").find(">RSYNC<"), std::string::npos);
    std::size_t sent = 0;
    for (const auto& chunk : newRequests("writeTransaction")) sent += chunk.value("bodyBytes", 0u);
    EXPECT_LT(sent, size / 20);
}

TEST_F(UploadTest, AnInterruptedTransactionResumesOnlyForTheSameContent) {
    ResumeState state;
    writeFile(local_ / "big", randomText(3 << 20, 3));
    service.inject(
        {{"operation", "writeTransaction"}, {"action", "drop"}, {"after", 2}, {"times", -1}});
    auto failed = upload("big", state.accessor);
    service.command({{"command", "clearInjections"}});
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 2);
    // The offsets are stored as the service confirms each chunk, apart from the upload: wait for
    // the second chunk's, the last one the service took.
    const std::uint64_t chunk = STVBandwidthLimiter::kChunkSizeWithoutSamples;
    ASSERT_TRUE(testsupport::eventually([&] { return state.storedOffset() == 2 * chunk; }))
        << state.storedOffset();
    const std::uint64_t confirmed = state.storedOffset();

    forgetRequests();
    auto resumed = upload("big", state.accessor);
    ASSERT_TRUE(resumed.succeeded);
    EXPECT_TRUE(newRequests("createTransaction").empty());
    auto chunks = newRequests("writeTransaction");
    ASSERT_FALSE(chunks.empty());
    // The chunks' size shows that only the rest, from the confirmed offset, was sent: the chunks
    // may be larger now that the limiter has measured the line, but Base64 carries 4 bytes for
    // every 3, and the whole file again would be more than this.
    std::size_t sent = 0;
    for (const auto& request : chunks) sent += request.value("bodyBytes", 0u);
    EXPECT_LT(sent, (3u << 20) / 3 * 4);
    EXPECT_GT(sent, ((3u << 20) - confirmed) / 3 * 4);
    EXPECT_TRUE(sameAsStored("big"));

    // Cut again, then rewritten with new bytes of the same size and the modification date put
    // back (as "cp -p" does): the change time tells, and a new transaction carries the new bytes.
    service.inject(
        {{"operation", "writeTransaction"}, {"action", "drop"}, {"after", 1}, {"times", -1}});
    writeFile(local_ / "big", randomText(3 << 20, 8));
    ASSERT_TRUE(upload("big", state.accessor).error);
    service.command({{"command", "clearInjections"}});
    ASSERT_TRUE(testsupport::eventually([&] { return state.storedOffset() > 0; }));
    {
        struct stat before {};
        ASSERT_EQ(::stat((local_ / "big").c_str(), &before), 0);
        const std::string same = randomText(3 << 20, 9);
        std::ofstream(local_ / "big", std::ios::binary | std::ios::in | std::ios::out)
            .write(same.data(), static_cast<std::streamsize>(same.size()));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (local_ / "big").c_str(), times, 0), 0);
    }
    forgetRequests();
    ASSERT_TRUE(upload("big", state.accessor).succeeded);
    EXPECT_EQ(newRequests("createTransaction").size(), 1u);
    EXPECT_TRUE(sameAsStored("big"));

    // Cut again, then changed before the next attempt: a new transaction carries the new content.
    service.inject(
        {{"operation", "writeTransaction"}, {"action", "drop"}, {"after", 1}, {"times", -1}});
    writeFile(local_ / "big", randomText(3 << 20, 4));
    ASSERT_TRUE(upload("big", state.accessor).error);
    service.command({{"command", "clearInjections"}});
    ASSERT_TRUE(testsupport::eventually([&] { return state.storedOffset() > 0; }));
    writeFile(local_ / "big", randomText(3 << 20, 5));
    forgetRequests();
    ASSERT_TRUE(upload("big", state.accessor).succeeded);
    EXPECT_EQ(newRequests("createTransaction").size(), 1u);
    EXPECT_TRUE(sameAsStored("big"));

    // A new file cut, then to be sent to another path (its folder was moved at the service
    // meanwhile): the transaction made for the old path would commit there, so a new one goes.
    service.inject(
        {{"operation", "writeTransaction"}, {"action", "drop"}, {"after", 1}, {"times", -1}});
    writeFile(local_ / "fresh", randomText(3 << 20, 6));
    ASSERT_TRUE(upload("fresh", state.accessor).error);
    service.command({{"command", "clearInjections"}});
    ASSERT_TRUE(testsupport::eventually([&] { return state.storedOffset() > 0; }));
    forgetRequests();
    // The same file, untouched, reached as "/moved/fresh" of a volume whose "moved" leads to
    // the test's folder: only its path differs.
    const std::string view = local_ / "view";
    std::filesystem::create_directory(view);
    std::filesystem::create_directory_symlink(local_.path(), view + "/moved");
    ASSERT_TRUE(upload("fresh", state.accessor, [&](STVRsyncUpdateTransaction& transaction) {
                    transaction.setPlace(MountedVolume(view), pathOf("moved/fresh"));
                }).succeeded);
    const auto created = newRequests("createTransaction");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created.front().value("body", "").find(">/moved/fresh<"), std::string::npos);
    EXPECT_GT(confirmed, 0u);
}

TEST_F(UploadTest, ALockedTransactionIsRetriedEverySecondForALimitedTime) {
    writeFile(local_ / "locked", randomText(6000, 9));
    service.inject({{"operation", "writeTransaction"},
                    {"action", "fault"},
                    {"description", "TransactionLocked"},
                    {"times", 2}});
    forgetRequests();
    auto result = upload("locked");
    ASSERT_TRUE(result.succeeded);
    EXPECT_EQ(newRequests("writeTransaction").size(), 3u) << "the same chunk, sent three times";
    EXPECT_EQ(std::count(result.waits.begin(), result.waits.end(), 1s), 2);
    EXPECT_TRUE(sameAsStored("locked"));

    service.inject({{"operation", "writeTransaction"},
                    {"action", "fault"},
                    {"description", "TransactionLocked"},
                    {"times", -1}});
    auto given = upload("locked", nullptr,
                        [](STVRsyncUpdateTransaction& upload) { upload.setLockedRetryLimit(5s); });
    service.command({{"command", "clearInjections"}});
    ASSERT_TRUE(given.error);
    EXPECT_EQ(description(*given.error), "TransactionLocked");
    EXPECT_EQ(given.waits.size(), 5u);
}

TEST_F(UploadTest, AFileThatCannotBeReadIsNeverSentEmpty) {
    // Mode 000 does not stop the superuser: the case runs again as another user.
    if (::geteuid() == 0) {
        EXPECT_EQ(testing_support::failureAsAnotherUser(), std::nullopt);
        return;
    }
    writeFile(local_ / "secret", "twelve bytes");
    ::chmod((local_ / "secret").c_str(), 0);
    writeFile(local_ / "big secret", randomText(3 << 20, 1));
    ::chmod((local_ / "big secret").c_str(), 0);
    for (const char* name : {"secret", "big secret"}) {
        SCOPED_TRACE(name);
        forgetRequests();
        Result result;
        const std::string log = testing_support::capturedLog([&] { result = upload(name); });
        ASSERT_TRUE(result.error);
        EXPECT_EQ(description(*result.error), "STVRsyncUpdateTransaction_FileHasDisappeared");
        // Still there but unreadable: the user has something to look at.
        EXPECT_NE(log.find("[ERROR] File upload failed"), std::string::npos) << log;
        for (const char* operation : {"readRsyncHash", "writeFile", "createTransaction"})
            EXPECT_TRUE(newRequests(operation).empty()) << operation;
    }
}

// A file deleted or moved away before or during its upload is routine: its deletion or move is
// journalled and follows; the user is not asked to look at anything.
TEST_F(UploadTest, AFileGoneBeforeOrDuringItsUploadIsNoError) {
    Result result;
    std::string log = testing_support::capturedLog([&] { result = upload("never there"); });
    ASSERT_TRUE(result.error);
    EXPECT_NE(log.find("[INFO] File upload failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

    writeFile(local_ / "going", randomText(3 << 20, 4));
    forgetRequests();
    log = testing_support::capturedLog([&] {
        auto running = begin("going");
        ASSERT_TRUE(
            pump([&] { return !newRequests("writeTransaction").empty() || *running.done; }));
        std::filesystem::remove(local_ / "going");
        ASSERT_TRUE(pump([&] { return *running.done; }));
        ASSERT_TRUE(running.result->error);
    });
    EXPECT_TRUE(newRequests("commitTransaction").empty());
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// Only a regular file has content to send. A link is not its target (which may lie anywhere,
// a private file of the user's included), and opening a FIFO would wait for a writer for ever.
TEST_F(UploadTest, OnlyARegularFileIsEverRead) {
    testing_support::TemporaryFolder elsewhere;
    writeFile(elsewhere / "private", "not for the service");
    std::filesystem::create_directory(local_ / "folder");
    std::filesystem::create_symlink(elsewhere / "private", local_ / "link to a file");
    std::filesystem::create_directory_symlink(elsewhere.path(), local_ / "link to a folder");
    ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(
        testing_support::captureOutput(
            {"python3", "-c", "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
             local_ / "socket"}),
        "");
    for (const char* name : {"folder", "link to a file", "link to a folder", "fifo", "socket"}) {
        SCOPED_TRACE(name);
        forgetRequests();
        auto result = upload(name);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(description(*result.error),
                  "STVRsyncUpdateTransaction_CanNotGetFileModificationDate");
        for (const char* operation : {"readRsyncHash", "writeFile", "createTransaction"})
            EXPECT_TRUE(newRequests(operation).empty()) << operation;
    }

    // A file that becomes a link during its upload: what follows is never sent.
    writeFile(local_ / "swapped", randomText(3 << 20, 2));
    rest("swapped");
    writeFile(elsewhere / "same size", randomText(3 << 20, 3));
    forgetRequests();
    auto running = begin("swapped");
    ASSERT_TRUE(pump([&] { return !newRequests("writeTransaction").empty() || *running.done; }));
    std::filesystem::remove(local_ / "swapped");
    std::filesystem::create_symlink(elsewhere / "same size", local_ / "swapped");
    ASSERT_TRUE(pump([&] { return *running.done; }));
    ASSERT_TRUE(running.result->error);
    EXPECT_TRUE(newRequests("commitTransaction").empty());
}

TEST_F(UploadTest, ThreeChunkFailuresAreRetriedAndTheFourthAbortsKeepingTheResumeState) {
    const struct {
        int faults;
        bool succeeds;
    } cases[] = {{3, true}, {4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        ResumeState state;
        writeFile(local_ / "flaky", randomText(1 << 20, static_cast<unsigned>(c.faults)));
        service.inject({{"operation", "writeTransaction"},
                        {"action", "fault"},
                        {"description", "refused for the test"},
                        {"after", 1},
                        {"times", c.faults}});
        forgetRequests();
        Result result;
        const std::string log =
            testing_support::capturedLog([&] { result = upload("flaky", state.accessor); });
        service.command({{"command", "clearInjections"}});
        EXPECT_EQ(result.succeeded, c.succeeds);
        // The same chunk again after a second each time, three times at most.
        EXPECT_EQ(std::count(result.waits.begin(), result.waits.end(), 1s), 3);
        const bool aborted =
            log.find("[ERROR] Max retry duration exceeded - aborting transaction UUID ") !=
            std::string::npos;
        EXPECT_EQ(aborted, !c.succeeds) << log;
        if (c.succeeds) {
            EXPECT_TRUE(sameAsStored("flaky"));
        } else {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(description(*result.error), "refused for the test");
            // The transaction stays stored: the next attempt goes on with it. It is stored apart
            // from the upload, on the accessor's writer thread.
            EXPECT_TRUE(testsupport::eventually([&] {
                return static_cast<bool>(state.accessor->storedTransactionForFileWithID("F1"));
            }));
            forgetRequests();
            ASSERT_TRUE(upload("flaky", state.accessor).succeeded);
            EXPECT_TRUE(newRequests("createTransaction").empty());
            EXPECT_TRUE(sameAsStored("flaky"));
        }
    }
}

// A service that asks for an endless wait after each chunk: the upload waits the request
// time-out at most and says so once; such waits are no progress, and once the stall limit has
// passed the transaction is given up for now, its resume state kept for the next attempt.
TEST_F(UploadTest, AnEndlessProcessingTimeIsWaitedForBoundedlyUntilTheTransactionStalls) {
    ResumeState state;
    writeFile(local_ / "paced", randomText(3 << 20, 13));
    rest("paced");
    service.command({{"command", "setProcessingTime"}, {"ms", 1000000000000}});
    forgetRequests();
    Result result;
    const std::string log =
        testing_support::capturedLog([&] { result = upload("paced", state.accessor); });
    service.command({{"command", "setProcessingTime"}});
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), kSTVUploadStalledCode);
    const auto longest = STVRsyncUpdateTransaction::kLongestServiceWait;
    EXPECT_EQ(result.waits, std::vector<platform::Scheduler::Duration>(
                                STVRsyncUpdateTransaction::kStallLimit / longest, longest));
    EXPECT_EQ(newRequests("writeTransaction").size(), result.waits.size());
    EXPECT_EQ(
        testing_support::occurrences(log, "[WARN] The service asked to wait 1000000000000 ms"), 1u)
        << log;
    EXPECT_EQ(testing_support::occurrences(log, "made no progress for 900 s"), 1u) << log;
    EXPECT_TRUE(testsupport::eventually([&] { return state.storedOffset() > 0; }));

    // The service paces as it should again: the next attempt goes on where this one stopped.
    forgetRequests();
    ASSERT_TRUE(upload("paced", state.accessor).succeeded);
    EXPECT_TRUE(newRequests("createTransaction").empty());
    EXPECT_TRUE(sameAsStored("paced"));
}

TEST_F(UploadTest, ACancelWhileWaitingForTheServiceSendsNothingMore) {
    writeFile(local_ / "paced", randomText(3 << 20, 6));
    service.command({{"command", "setProcessingTime"}, {"ms", 30000}});
    forgetRequests();
    auto running = begin("paced");
    // The first chunk is answered: the upload waits the time the service asked for.
    ASSERT_TRUE(pump([&] {
        return *running.done ||
               (newRequests("writeTransaction").size() == 1 && !clock->pending().empty());
    }));
    ASSERT_FALSE(*running.done);
    running.transaction->cancelOperation();
    for (int i = 0; i < 5 && !clock->pending().empty(); ++i)
        clock->advance(clock->pending().front().dueIn);
    testsupport::runMainLoopUntil([] { return false; }, 1s);
    EXPECT_EQ(newRequests("writeTransaction").size(), 1u);
    EXPECT_TRUE(newRequests("commitTransaction").empty());
    EXPECT_FALSE(*running.done) << "no outcome after a cancel";
    service.command({{"command", "setProcessingTime"}});
}

// The upload's progress follows a chunk while it travels: a large chunk whose answer is slow
// to come counts as sent once its message has gone out, not only once it is answered.
TEST_F(UploadTest, TheProgressFollowsAChunkOnItsWay) {
    writeFile(local_ / "slow", randomText(3 << 20, 8));
    // The first chunk's answer cannot come before this.
    const auto answerHeld = 5s;
    service.inject({{"operation", "writeTransaction"},
                    {"action", "delay"},
                    {"delayMs", std::chrono::milliseconds(answerHeld).count()}});
    forgetRequests();
    const auto started = std::chrono::steady_clock::now();
    auto running = begin("slow");
    ASSERT_TRUE(pump([&] { return *running.done || running.transaction->bytesLoaded() > 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, answerHeld)
        << "counted only once the chunk was answered";
    EXPECT_FALSE(*running.done);
    EXPECT_GT(running.transaction->percentUploaded(), 0);
    ASSERT_TRUE(pump([&] { return *running.done; }));
    EXPECT_TRUE(running.result->succeeded);
    EXPECT_EQ(running.transaction->bytesLoaded(), std::uint64_t{3} << 20);
}

// A failure of the upload forgets every saved transaction of the device, so that none resumes
// on content it no longer describes; a network failure keeps them for the next attempt.
TEST_F(UploadTest, AFailureForgetsEverySavedTransactionButANetworkFailureKeepsThem) {
    ResumeState state;
    STVOperationManagerDBAccessor::Facts facts;
    facts.type = "FILE";
    state.accessor->storeCurrentTransactionID("T-other", "F2", facts);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return state.accessor->storedTransactionForFileWithID("F2").has_value(); }));
    writeFile(local_ / "big", randomText(3 << 20, 12));

    service.inject({{"operation", "readRsyncHash"}, {"action", "drop"}, {"times", 1}});
    Result cut;
    const std::string log =
        testing_support::capturedLog([&] { cut = upload("big", state.accessor); });
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->code(), 2);
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << "a service out of reach is routine";
    // Writes run in order: once this one is done, a clearing before it would have run too.
    state.accessor->storeCurrentOffset(7, "T-other");
    EXPECT_TRUE(testsupport::eventually(
        [&] { return state.accessor->offsetForTransactionWothID("T-other") == 7; }));

    // The journal event is gone: the upload fails, and every saved transaction goes.
    auto watch = state.watchRow();
    ASSERT_TRUE(state.journal->eventJournalHandler()->removeEntryWithEventJournalId("E1"));
    auto gone = upload("big", state.accessor,
                       [&](STVRsyncUpdateTransaction& upload) { upload.setRowWatch(watch); });
    ASSERT_TRUE(gone.error);
    EXPECT_EQ(description(*gone.error), "STVRsyncUpdateTransaction_FileHasDisappeared");
    EXPECT_TRUE(testsupport::eventually(
        [&] { return !state.accessor->storedTransactionForFileWithID("F2").has_value(); }));
}

// Moved to another name between two chunks: the next chunk finds it where its row says it is
// now, and the upload goes on with the same file.
TEST_F(UploadTest, AFileMovedBetweenChunksIsFollowedThroughItsRow) {
    ResumeState state;
    state.placeFile(local_.path(), "big");
    const std::string content = randomText(1 << 20, 15);
    writeFile(local_ / "big", content);
    forgetRequests();
    auto running = begin("big", state.accessor);
    ASSERT_TRUE(pump([&] { return !newRequests("writeTransaction").empty() || *running.done; }));
    std::filesystem::rename(local_ / "big", local_ / "moved");
    // The agent's writer may hold the file for a moment.
    testing_support::captureOutput(
        {"sqlite3", "-cmd", ".timeout 10000", state.folder_ / "device.db",
         "UPDATE file SET name_long = 'moved', name_short = 'moved' WHERE file_id = 'F1'"});
    ASSERT_TRUE(pump([&] { return *running.done; }));
    ASSERT_TRUE(running.result->succeeded)
        << (running.result->error ? description(*running.result->error).value_or("") : "");
    EXPECT_EQ(newRequests("createTransaction").size(), 1u);
    // Both of its paths followed the file.
    EXPECT_EQ(running.transaction->fsPath(), local_ / "moved");
    EXPECT_EQ(running.transaction->dbPath(), "/moved");
    writeFile(local_ / "big", content);
    EXPECT_TRUE(sameAsStored("big")) << "the service's copy keeps its path";
}

// A newer change of the file was journalled since its row was handed out: this upload is
// obsolete, which is routine.
TEST_F(UploadTest, ANewerChangeMakesTheUploadObsoleteWithoutAnError) {
    ResumeState state;
    state.placeFile(local_.path(), "big");
    auto watch = state.watchRow();
    auto changed = newerChange();
    ASSERT_TRUE(state.journal->eventJournalHandler()->addEventJournalEntry(changed));
    writeFile(local_ / "big", randomText(1 << 20, 16));
    rest("big");
    Result result;
    const std::string log = testing_support::capturedLog([&] {
        result = upload("big", state.accessor,
                        [&](STVRsyncUpdateTransaction& upload) { upload.setRowWatch(watch); });
    });
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain(), kSTVEventErrorDomain);
    EXPECT_EQ(result.error->code(), 0);
    EXPECT_NE(log.find("[INFO] File upload failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// The upload hears from the journal's writers that its row was overtaken, and asks the database
// nothing at its chunks: with the journal locked by another connection, an upload whose row was
// removed, whose file row was removed or whose file has a newer change stops at its next chunk
// all the same (asked, the locked journal would have told nothing, and the outdated version
// gone on), and one not overtaken goes on to the end without a question that waits for the lock.
TEST_F(UploadTest, AnOvertakenUploadStopsAtItsNextChunkWhileTheJournalIsLocked) {
    const struct {
        const char* what;
        std::function<void(STVDeviceDatabaseConnection&)> overtake;
        // None: the upload succeeds.
        std::optional<std::string> domain;
        std::int64_t code;
        std::optional<std::string> description;
    } cases[] = {
        {"its row removed",
         [](STVDeviceDatabaseConnection& journal) {
             journal.eventJournalHandler()->removeEntryWithEventJournalId("E1");
         },
         kSTVUploadErrorDomain, 2, "STVRsyncUpdateTransaction_FileHasDisappeared"},
        {"its file row removed",
         [](STVDeviceDatabaseConnection& journal) {
             journal.fileHandler()->removeFileWithID("F1");
         },
         kSTVUploadErrorDomain, 2, "STVRsyncUpdateTransaction_FileHasDisappeared"},
        {"a newer change of its file written",
         [](STVDeviceDatabaseConnection& journal) {
             auto changed = newerChange();
             ASSERT_TRUE(journal.eventJournalHandler()->addEventJournalEntry(changed));
         },
         kSTVEventErrorDomain, 0, std::nullopt},
        {"not overtaken", [](STVDeviceDatabaseConnection&) {}, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResumeState state;
        state.placeFile(local_.path(), "big");
        writeFile(local_ / "big", randomText(300 << 10, 19));
        rest("big");
        forgetRequests();
        auto running = begin("big", state.accessor, state.watchRow());
        ASSERT_TRUE(
            pump([&] { return !newRequests("writeTransaction").empty() || *running.done; }));
        ASSERT_FALSE(*running.done);
        c.overtake(*state.journal);
        // Another connection holds the journal past every wait from here to the upload's end.
        ::sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((state.folder_ / "device.db").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_TRUE(pump([&] { return *running.done; }));
        EXPECT_FALSE(state.reader_->databaseHandler()->lastFailureWasLockWait())
            << "no question waited for the journal";
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        const auto& result = *running.result;
        if (!c.domain) {
            EXPECT_TRUE(result.succeeded)
                << (result.error ? description(*result.error).value_or("") : "");
            EXPECT_TRUE(sameAsStored("big"));
            continue;
        }
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain(), c.domain);
        EXPECT_EQ(result.error->code(), c.code);
        if (c.description) {
            EXPECT_EQ(description(*result.error), c.description);
        }
        EXPECT_TRUE(newRequests("commitTransaction").empty());
    }
}

TEST_F(UploadTest, DeleteAndRenameCountAMissingFileAsDone) {
    writeFile(local_ / "kept", "kept");
    ASSERT_TRUE(upload("kept").succeeded);
    struct Case {
        const char* name;
        std::function<std::shared_ptr<STVOperation>()> make;
        bool errorCarried;
    };
    auto rename = [&](const std::string& from, const std::string& to) {
        auto operation = std::make_shared<STVFileRenameOperation>(*requests);
        operation->setClient(client);
        operation->setDeviceId(deviceId);
        operation->setDbFileOldPath(pathOf(from));
        operation->setPlace(volume(), pathOf(to));
        return operation;
    };
    auto remove = [&](const std::string& path) {
        auto operation = std::make_shared<STVFileDeleteOperation>(*requests);
        operation->setClient(client);
        operation->setDeviceId(deviceId);
        operation->setPlace(volume(), pathOf(path));
        return operation;
    };
    const std::vector<Case> cases{
        {"rename", [&] { return rename("kept", "moved"); }, false},
        {"rename of a missing file", [&] { return rename("never", "else"); }, true},
        {"delete", [&] { return remove("moved"); }, false},
        {"delete of a missing file", [&] { return remove("never"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = c.make();
        std::string log = testing_support::capturedLog([&] {
            operation->start();
            ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
        });
        EXPECT_TRUE(operation->finishedSuccessful());
        EXPECT_EQ(operation->error().has_value(), c.errorCarried);
        // Routine: told at INFO.
        EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
        const bool told = log.find("[INFO] '/never' is not at the server; nothing to delete.") !=
                          std::string::npos;
        EXPECT_EQ(told, std::string(c.name) == "delete of a missing file") << log;
    }
    EXPECT_EQ(storedCopy("kept"), "");
    EXPECT_EQ(storedCopy("moved"), "");

    // Out of reach: not done, and at INFO (the connection's own line tells of the outage).
    service.inject({{"operation", "deleteFile"}, {"action", "drop"}, {"times", 1}});
    auto dropped = remove("never");
    std::string log = testing_support::capturedLog([&] {
        dropped->start();
        ASSERT_TRUE(pump([&] { return dropped->isFinished(); }));
    });
    EXPECT_FALSE(dropped->finishedSuccessful());
    EXPECT_EQ(log.find("[WARN] Unable to delete"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Unable to delete '/never' from server."), std::string::npos) << log;
}

}  // namespace

namespace {

TEST_F(UploadTest, ABackupDescribesTheContentItUploaded) {
    const std::string content = randomText(7000, 11);
    writeFile(local_ / "doc", content);
    auto operation = backupOf("doc");
    operation->start();
    operation->setPlace(volume(), pathOf("other"));
    EXPECT_EQ(operation->fsPath(), local_ / "doc") << "paths are fixed once it runs";
    ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
    ASSERT_TRUE(operation->finishedSuccessful());
    EXPECT_TRUE(sameAsStored("doc"));
    EXPECT_EQ(operation->fileMD5(), platform::files::md5OfFile(local_ / "doc"));
    EXPECT_EQ(operation->fileSize(), content.size());
    EXPECT_TRUE(operation->synchronized());
}

// A file changed while its commit is on its way: the service holds what was sent, and the row
// keeps the size and date of that, without a checksum.
TEST_F(UploadTest, AFileChangedWhileItsCommitTravelsKeepsNoChecksum) {
    const std::string content = randomText(7000, 12);
    writeFile(local_ / "doc", content);
    rest("doc");
    auto operation = backupOf("doc");
    // The commit's answer is held 2 s once the service logged it: the file changes meanwhile.
    service.inject({{"operation", "commitTransaction"}, {"action", "delay"}, {"delayMs", 2000}});
    forgetRequests();
    operation->start();
    ASSERT_TRUE(
        pump([&] { return operation->isFinished() || !newRequests("commitTransaction").empty(); }));
    writeFile(local_ / "doc", "something else");
    ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
    ASSERT_TRUE(operation->finishedSuccessful());
    EXPECT_EQ(operation->fileMD5(), std::nullopt);
    EXPECT_EQ(operation->fileSize(), content.size());
    EXPECT_TRUE(operation->synchronized());
}

}  // namespace

namespace {

// A file edited while it is sent: the operation cancels itself without an error, so that its
// journal row stays and the file is sent again; nothing of it is an error for the user.
TEST_F(UploadTest, AFileEditedDuringItsBackupIsLeftForTheNextAttempt) {
    writeFile(local_ / "draft", randomText(3 << 20, 13));
    rest("draft");
    auto operation = backupOf("draft");
    forgetRequests();
    const std::string log = testing_support::capturedLog([&] {
        operation->start();
        ASSERT_TRUE(pump(
            [&] { return !newRequests("writeTransaction").empty() || operation->isFinished(); }));
        std::ofstream(local_ / "draft", std::ios::app) << "one more line\n";
        ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
    });
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_FALSE(operation->finishedSuccessful());
    EXPECT_FALSE(operation->error());
    EXPECT_TRUE(newRequests("commitTransaction").empty());
    EXPECT_NE(log.find("[INFO] File upload failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// A file still being written when its upload begins (one that never rests) is sent as it was
// then, whatever is written during the upload: neither a newer change waiting in the journal nor
// a rewrite stops it, and the service's copy is that one version, never a mix.
TEST_F(UploadTest, AFileStillBeingWrittenIsSentAsItWasWhenItsUploadBegan) {
    ResumeState state;
    state.placeFile(local_.path(), "big");
    const std::string first = randomText(3 << 20, 17);
    writeFile(local_ / "big", first);
    forgetRequests();
    auto running = begin("big", state.accessor, state.watchRow());
    ASSERT_TRUE(pump([&] { return !newRequests("writeTransaction").empty() || *running.done; }));
    writeFile(local_ / "big", randomText(3 << 20, 18));
    auto changed = newerChange();
    ASSERT_TRUE(state.journal->eventJournalHandler()->addEventJournalEntry(changed));
    ASSERT_TRUE(pump([&] { return *running.done; }));
    ASSERT_TRUE(running.result->succeeded)
        << (running.result->error ? description(*running.result->error).value_or("") : "");
    writeFile(local_ / "big", first);
    EXPECT_TRUE(sameAsStored("big"));
}

// An upload whose reads were made ahead, while the one before it ran, sends one version of its
// file: a preparation no longer fresh is made again, and a fresh one sends the bytes it read,
// whatever the file became since. A file changed since that read is not recorded as sent: its
// row gets no checksum, so that the file's next row sends the change.
TEST_F(UploadTest, AnUploadPreparedAheadSendsOneVersionOfItsFile) {
    const struct {
        const char* what;
        bool changed;
        bool stale;
        bool sendsTheVersionRead;
    } cases[] = {{"unchanged", false, false, true},
                 {"changed, the preparation fresh", true, false, true},
                 {"changed, the preparation no longer fresh", true, true, false}};
    unsigned seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file of its own each: none has a copy at the service yet.
        const std::string name = "ahead-" + std::to_string(seed);
        const std::string read = randomText(600, ++seed);
        writeFile(local_ / name, read);
        rest(name);
        auto operation = backupOf(name);
        testsupport::Flag made;
        operation->prepare([&made] { made.raise(); });
        ASSERT_TRUE(made.wait());
        // Written anew, it has another modification date.
        const std::string now = c.changed ? randomText(600, ++seed) : read;
        if (c.changed) writeFile(local_ / name, now);
        if (c.stale)
            std::this_thread::sleep_for(STVBackupOperation::kPreparedFreshFor +
                                        std::chrono::milliseconds(100));
        forgetRequests();
        EXPECT_EQ(operation->takePrepared(), !c.stale);
        operation->start();
        ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
        ASSERT_TRUE(operation->finishedSuccessful());
        EXPECT_EQ(newRequests("writeFile").size(), 1u);
        const std::string sent = c.sendsTheVersionRead ? read : now;
        const std::string stored = storedCopy(name);
        ASSERT_FALSE(stored.empty());
        std::ifstream storedBytes(stored, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(storedBytes), {}), sent);
        EXPECT_EQ(operation->fileMD5().has_value(), sent == now) << "a checksum only of the file";
    }
}

// The row says the file was uploaded with this checksum, size and date: nothing is sent again.
TEST_F(UploadTest, ABackupOfAFileItsRowDescribesSendsNothing) {
    writeFile(local_ / "kept", randomText(7000, 14));
    const auto facts = FileContent::of(local_ / "kept");
    ASSERT_TRUE(facts);
    const auto rowDate = std::chrono::time_point_cast<std::chrono::microseconds>(facts->modified);
    ASSERT_EQ(
        ::utimensat(
            AT_FDCWD, (local_ / "kept").c_str(),
            std::array<struct timespec, 2>{
                timespec{0, UTIME_OMIT},
                timespec{std::chrono::system_clock::to_time_t(rowDate),
                         static_cast<long>(rowDate.time_since_epoch().count() % 1'000'000 * 1000)}}
                .data(),
            0),
        0);
    const auto md5 = platform::files::md5OfFile(local_ / "kept");
    const struct {
        const char* what;
        std::optional<std::string> md5;
        bool sent;
    } cases[] = {{"same checksum", md5, false},
                 {"another checksum", std::string(32, '0'), true},
                 {"never uploaded", std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto operation = backupOf("kept");
        operation->setStoredContent(c.md5, 7000, SQLiteDate(rowDate), SQLiteDate(rowDate));
        forgetRequests();
        operation->start();
        ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
        EXPECT_TRUE(operation->finishedSuccessful());
        EXPECT_EQ(operation->fileMD5(), md5);
        EXPECT_TRUE(operation->synchronized());
        EXPECT_EQ(newRequests("readRsyncHash").size(), c.sent ? 1u : 0u);
        EXPECT_TRUE(newRequests("setFileModifyTime").empty());
    }
}

// A file whose bytes are unchanged but whose date is not (touch, cp -p): its row, rewritten by
// the scanner, has the new date and is no longer synchronized. The service takes the new date
// without the bytes; when it refuses the date, the file goes again as any changed file.
TEST_F(UploadTest, ATouchedFileSendsItsNewDateWithoutItsBytes) {
    writeFile(local_ / "touched", randomText(7000, 15));
    const auto backUp = [&](std::optional<std::string> md5, std::uint64_t size,
                            std::optional<SQLiteDate> modified,
                            std::optional<SQLiteDate> synchronized) {
        auto operation = backupOf("touched");
        operation->setStoredContent(std::move(md5), size, modified, synchronized);
        operation->start();
        EXPECT_TRUE(pump([&] { return operation->isFinished(); }));
        EXPECT_TRUE(operation->finishedSuccessful());
        return operation;
    };
    const auto first = backUp(std::nullopt, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(first->fileMD5());
    ASSERT_TRUE(sameAsStored("touched"));
    const auto serviceDate = [&] {
        return service
            .command({{"command", "file"},
                      {"clientId", "c1"},
                      {"deviceId", deviceId},
                      {"path", "/touched"}})
            .value("modifyTime", "");
    };

    const struct {
        const char* what;
        std::time_t date;
        const char* atService;  // the instant, as the service answers it
        bool refused;
    } cases[] = {{"taken", 981173106, "2001-02-03T04:05:06", false},
                 {"refused", 1262304000, "2010-01-01T00:00:00", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const timespec times[2] = {{0, UTIME_OMIT}, {c.date, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (local_ / "touched").c_str(), times, 0), 0);
        const auto date = FileDate::Date(std::chrono::seconds(c.date));
        if (c.refused) {
            service.inject({{"operation", "setFileModifyTime"},
                            {"action", "fault"},
                            {"description", "FileNotFound"}});
        }
        forgetRequests();
        const auto operation = backUp(first->fileMD5(), 7000, date, std::nullopt);
        EXPECT_EQ(newRequests("setFileModifyTime").size(), 1u);
        EXPECT_EQ(newRequests("readRsyncHash").size(), c.refused ? 1u : 0u);
        EXPECT_EQ(newRequests("createTransaction").size(), c.refused ? 1u : 0u);
        EXPECT_TRUE(newRequests("writeFile").empty());
        EXPECT_EQ(serviceDate(), c.atService);
        EXPECT_TRUE(sameAsStored("touched"));
        // The row then records the new date as the one the service was told.
        EXPECT_EQ(operation->fileModificationDate(), date);
        EXPECT_EQ(operation->fileMD5(), first->fileMD5());
        EXPECT_TRUE(operation->synchronized());
    }
}

}  // namespace
