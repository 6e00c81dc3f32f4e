/*
 * Checks how a client finds the root daemon through the port file and asks it to make a folder.
 * startDaemon runs a LocalRequestServer on a second thread and publishes its socket path; the
 * connector reads that path in connect(), sends the request in mkdir() and waits for the reply.
 * Other tests leave the daemon out, replace it with a server that never replies, or spoil the port
 * file.
 */
#include "common/StVDaemonIPCConnector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "TestEnvironment.h"
#include "common/LocalMessages.h"
#include "common/LocalRequestServer.h"
#include "common/UDPServer.h"
#include "platform/SystemPaths.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::capturedLog;

// A stand-in for the root daemon: its socket in the sandbox's socket folder, published in the
// port file, answering folder requests with `answer` (or not at all when it is empty).
class StVDaemonIPCConnectorTest : public testing_support::SandboxTest {
  protected:
    void startDaemon(std::string answer) {
        fs::create_directories(platform::paths::systemSocketFolder());
        fs::create_directories(platform::paths::productRuntimeFolder());
        ASSERT_TRUE(daemon_.setupLocalServer(platform::paths::systemSocketFolder()));
        ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*daemon_.getServerAddress()));
        // Installed before the thread starts, so no request is served without it. It outlives this
        // call and therefore holds its own copy of the answer; the captured this stays valid
        // because TearDown joins the thread before the fixture is destroyed.
        daemon_.setCallbackOnReceiveData(
            [this, answer](const std::optional<std::string>& text,
                           const LocalRequestServer::Sender&) -> std::optional<std::string> {
                if (text) requested_ = LocalMessages::folderOfFolderRequest(*text);
                if (answer.empty()) return std::nullopt;
                return answer;
            });
        thread_ = std::thread([this] { daemon_.serve(); });
    }
    void TearDown() override {
        daemon_.stopServer();
        // Destroying a thread that is still joinable ends the program. The check covers tests that
        // start no daemon and those that call TearDown themselves before GoogleTest calls it
        // again.
        if (thread_.joinable()) thread_.join();
    }

    LocalRequestServer daemon_;
    std::thread thread_;
    // Written on the server thread, so a test may read it only after TearDown has joined that
    // thread.
    std::optional<std::string> requested_;
};

TEST_F(StVDaemonIPCConnectorTest, WithoutADaemonNothingIsSent) {
    StVDaemonIPCConnector connector;
    std::string error;
    EXPECT_FALSE(connector.mkdir("/.stovari", &error));  // before connect
    EXPECT_FALSE(connector.connect());
    EXPECT_FALSE(connector.mkdir("/.stovari", &error));
    EXPECT_EQ(error, "The root daemon is not running.");
    // Disconnecting must be harmless without a connection, and also when repeated.
    connector.disconnect();
    connector.disconnect();
}

TEST_F(StVDaemonIPCConnectorTest, AFolderRequestWaitsForTheDaemonsAnswer) {
    capturedLog([&] { startDaemon(LocalMessages::kFolderCreated); });
    auto portFile = StVDaemonIPCConnector::portFilePath();
    EXPECT_EQ(readFile(portFile), *daemon_.getServerAddress());
    // Everyone may read the path, since clients need not be root, but the owner alone may change
    // it.
    EXPECT_EQ(fs::status(portFile).permissions(), fs::perms(0644));

    StVDaemonIPCConnector connector;
    ASSERT_TRUE(connector.connect());
    bool made = false;
    // The space in the path shows that the name reaches the daemon whole.
    capturedLog([&] { made = connector.mkdir("/media/usb stick/.stovari"); });
    EXPECT_TRUE(made);
    TearDown();
    EXPECT_EQ(requested_, "/media/usb stick/.stovari");
}

TEST_F(StVDaemonIPCConnectorTest, ARefusalOrSilenceIsAFailure) {
    capturedLog([&] { startDaemon("`/home/.stovari' is not on a mounted volume's root"); });
    StVDaemonIPCConnector connector;
    ASSERT_TRUE(connector.connect());
    std::string error;
    capturedLog([&] { EXPECT_FALSE(connector.mkdir("/home/.stovari", &error)); });
    // A reply other than kFolderCreated counts as a refusal, and its text is handed on as the
    // error.
    EXPECT_EQ(error, "`/home/.stovari' is not on a mounted volume's root");
    TearDown();

    // This server has a socket but nobody calls serve() on it, so the request arrives and stays
    // unanswered. The short timeout below keeps the wait to a tenth of a second.
    UDPServer silent;
    ASSERT_TRUE(silent.setupLocalServer());
    ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*silent.getServerAddress()));
    ASSERT_TRUE(connector.connect());
    connector.setAnswerTimeout(100ms);
    EXPECT_FALSE(connector.mkdir("/.stovari", &error));
    EXPECT_EQ(error, "The root daemon did not answer.");
}

TEST_F(StVDaemonIPCConnectorTest, APortFileOthersCouldChangeIsNotUsed) {
    fs::create_directories(platform::paths::productRuntimeFolder());
    const std::string portFile = StVDaemonIPCConnector::portFilePath();
    writeFile(tmp() + "/elsewhere", "/tmp/someone-elses-socket");
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"group-writable",
         [&] {
             writeFile(portFile, "/tmp/socket");
             // Set explicitly, because the usual umask removes the group's write bit when a file
             // is created.
             chmod(portFile.c_str(), 0664);
         }},
        {"a symbolic link", [&] { fs::create_symlink(tmp() + "/elsewhere", portFile); }},
        {"not an absolute path", [&] { writeFile(portFile, "1024"); }},
        {"empty", [&] { writeFile(portFile, ""); }},
    };
    for (const auto& c : cases) {
        // The cases share one path. Without this, create_symlink would throw on the existing file,
        // and a later writeFile could write through the link or keep an earlier mode. Removing a
        // missing file is no error, so the first round passes too.
        fs::remove(portFile);
        c.make();
        StVDaemonIPCConnector connector;
        EXPECT_FALSE(connector.connect()) << c.what;
    }
}

}  // namespace
