#include "agent/backup/STVRsyncUpdateTransaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/backup/STVBackupOperation.h"
#include "agent/backup/STVFileDeleteOperation.h"
#include "agent/backup/STVFileRenameOperation.h"
#include "agent/backup/STVOperationManagerDBAccessor.h"
#include "agent/client/Base64.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/watch/STVSimpleActiveThreadManager.h"
#include "platform/FileFacts.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "support/RandomContent.h"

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

// A device database with the journal event the uploads belong to, and the accessor over it,
// writing on a thread of its own.
class ResumeState {
  public:
    ResumeState() {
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
    std::uint64_t storedOffset() {
        auto stored = accessor->storedTransactionForFileWithID("F1");
        return stored ? static_cast<std::uint64_t>(stored->offset) : 0;
    }

    testing_support::TemporaryFolder folder_;
    std::shared_ptr<STVDeviceDatabaseConnection> reader_;
    std::shared_ptr<STVSimpleActiveThreadManager> threads_ =
        std::make_shared<STVSimpleActiveThreadManager>();
    std::shared_ptr<STVOperationManagerDBAccessor> accessor =
        std::make_shared<STVOperationManagerDBAccessor>();
};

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
        transaction->setFsPath(local_ / name);
        transaction->setDbPath("/" + name);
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

    // Runs the main loop, and both clocks whenever they wait, until `done`; the upload's waits
    // are recorded.
    bool pump(const std::function<bool()>& done,
              std::vector<platform::Scheduler::Duration>* waits = nullptr) {
        return testsupport::runMainLoopUntil([&] {
            if (!serviceClock->pending().empty())
                serviceClock->advance(serviceClock->pending().front().dueIn);
            if (!done() && !clock->pending().empty()) {
                auto wait = clock->pending().front().dueIn;
                if (waits) waits->push_back(wait);
                clock->advance(wait);
            }
            return done();
        });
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
    writeFile(local_ / "secret", "twelve bytes");
    ::chmod((local_ / "secret").c_str(), 0);
    std::filesystem::create_directory(local_ / "folder");
    struct Case {
        const char* name;
        bool skip;
    };
    // Mode 000 does not stop the superuser.
    const Case cases[] = {{"secret", ::geteuid() == 0}, {"folder", false}};
    for (const auto& c : cases) {
        if (c.skip) continue;
        SCOPED_TRACE(c.name);
        forgetRequests();
        auto result = upload(c.name);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(description(*result.error), "STVRsyncUpdateTransaction_FileHasDisappeared");
        EXPECT_TRUE(newRequests("writeFile").empty());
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
        operation->setDbFileOldPath(from);
        operation->setDbFileNewPath(to);
        return operation;
    };
    auto remove = [&](const std::string& path) {
        auto operation = std::make_shared<STVFileDeleteOperation>(*requests);
        operation->setClient(client);
        operation->setDeviceId(deviceId);
        operation->setFilePath(path);
        return operation;
    };
    const std::vector<Case> cases{
        {"rename", [&] { return rename("/kept", "/moved"); }, false},
        {"rename of a missing file", [&] { return rename("/never", "/else"); }, true},
        {"delete", [&] { return remove("/moved"); }, false},
        {"delete of a missing file", [&] { return remove("/never"); }, true},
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
        const bool warned = log.find("Unable to delete '/never' from server.") != std::string::npos;
        EXPECT_EQ(warned, std::string(c.name) == "delete of a missing file") << log;
    }
    EXPECT_EQ(storedCopy("kept"), "");
    EXPECT_EQ(storedCopy("moved"), "");
}

}  // namespace

namespace {

TEST_F(UploadTest, ABackupDescribesTheContentItUploaded) {
    const std::string content = randomText(7000, 11);
    writeFile(local_ / "doc", content);
    auto operation = std::make_shared<STVBackupOperation>(
        std::make_shared<STVRsyncUpdateTransaction>(*requests, clock));
    operation->setClient(client);
    operation->setDeviceId(deviceId);
    operation->setFsPath(local_ / "doc");
    operation->setDbPath("/doc");
    operation->start();
    operation->setFsPath(local_ / "other");
    EXPECT_EQ(operation->fsPath(), local_ / "doc") << "paths are fixed once it runs";
    ASSERT_TRUE(pump([&] { return operation->isFinished(); }));
    ASSERT_TRUE(operation->finishedSuccessful());
    EXPECT_TRUE(sameAsStored("doc"));
    EXPECT_EQ(operation->fileMD5(), platform::files::md5OfFile(local_ / "doc"));
    EXPECT_EQ(operation->fileSize(), content.size());
    EXPECT_TRUE(operation->synchronized());

    // Changed after the commit: the row keeps what was uploaded, without a checksum.
    writeFile(local_ / "doc", "something else");
    operation->generateUpdateInformation();
    EXPECT_EQ(operation->fileMD5(), std::nullopt);
    EXPECT_EQ(operation->fileSize(), content.size());
}

}  // namespace
