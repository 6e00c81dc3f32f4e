// The package fetcher as the update tool runs it, against the local test service over HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "UpdateFixture.h"

namespace {

namespace fs = std::filesystem;

class PackageFetcherTest : public UpdateFixture {
  protected:
    // ASSERT macros cannot be used in a constructor, so a service that does not run is only
    // recorded here. The trust is set up in the user's home before a fetcher starts.
    PackageFetcherTest() {
        EXPECT_TRUE(service.isRunning());
        trustTestService(home(), service);
    }

    // The leading :: calls the fixture header's function; without it this method would call
    // itself.
    std::string pageURL(const std::string& name) { return ::pageURL(service, name); }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void publish(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(service.publishPage(name, bytes)) << name;
    }
    // Blocks until the program ends and returns its exit status: 0 after a download, 4 after a
    // failed one in these tests.
    int fetch(const std::string& url) {
        return runProgram({program("PackageFetcher"), url, recorder.address(), "0"});
    }
    // Compares whole messages, and only those received so far. That a message was not sent means
    // something only once the fetcher has ended.
    bool sent(const std::string& message) {
        auto messages = recorder.messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    testsupport::TestServiceProcess service;
    MessageRecorder recorder;
};

TEST_F(PackageFetcherTest, APackageAndItsSignatureAreDownloadedWithProgress) {
    std::string package(300 * 1024, 'p');
    // The signature is made once and kept, since signing again would give other bytes than the
    // published ones and the comparison below would fail.
    std::string signature = key.sign(package);  // EC signatures differ each time
    publish("StovariUpdate.zip", package);
    publish("StovariUpdate.zip.sig", signature);
    // Root looks for the package below the user's home, where it cannot see this variable:
    // the package lies there all the same.
    environment().set("XDG_CACHE_HOME", tmp() + "/elsewhere");
    EXPECT_EQ(fetch(pageURL("StovariUpdate.zip")), 0);
    // The program's end and the arrival of its last message are separate events, so the recorder
    // is waited for even after fetch() has returned.
    ASSERT_TRUE(recorder.waitFor("runUpdateApplicationAndExit"));
    EXPECT_EQ(readFile(downloadedPackage()), package);
    EXPECT_EQ(readFile(downloadedPackage() + ".sig"), signature);
    EXPECT_TRUE(sent("updateProgressBarMessage \"Connecting...\""));
    EXPECT_TRUE(sent("updateProgressBarMessage \"Downloading...\""));
    EXPECT_TRUE(sent("updateProgressBar 100"));
    auto messages = recorder.messages();
    auto complete = std::find(messages.begin(), messages.end(),
                              "updateProgressBarMessage \"Download complete.\"");
    // Together with the next check this fixes the order: "Download complete." was sent, and the
    // request to run the update came after it as the last message.
    ASSERT_NE(complete, messages.end());
    EXPECT_EQ(messages.back(), "runUpdateApplicationAndExit");
    EXPECT_EQ(fs::status(downloadFolder()).permissions(), fs::perms::owner_all);
}

// An error page is never taken for the package: the failure is reported, never "Download
// complete.", and the download folder goes.
TEST_F(PackageFetcherTest, AMissingPackageFailsWithTheFetchersStatusAndError) {
    // A leftover file makes sure the folder exists beforehand and is not empty, so its absence at
    // the end shows that it was removed with all it held.
    writeFile(downloadFolder() + "/old", "left from before");
    EXPECT_EQ(fetch(pageURL("status/404")), 4);
    ASSERT_TRUE(recorder.waitFor("showErrorAndExit"));
    auto messages = recorder.messages();
    EXPECT_EQ(messages.back(),
              "showErrorAndExit \"The update was not found on the server.\nThe server answered "
              "with status 404.\" \"Stovari Update error\"");
    EXPECT_TRUE(sent("updateProgressBarMessage \"Connection failed.\""));
    EXPECT_FALSE(sent("updateProgressBarMessage \"Download complete.\""));
    EXPECT_FALSE(sent("runUpdateApplicationAndExit"));
    EXPECT_FALSE(fs::exists(downloadFolder()));
}

TEST_F(PackageFetcherTest, AServerErrorAndAPlainAddressAreFailures) {
    publish("StovariUpdate.zip.sig", "signature");
    struct Case {
        std::string url, error;
    };
    // Nothing needs to listen on port 1: the expected text is about the scheme, so the address
    // must be refused for that and not for a failed connection.
    std::vector<Case> cases = {
        {pageURL("status/500"),
         "showErrorAndExit \"The update server could not deliver the update. Please try again "
         "later.\nThe server answered with status 500.\" \"Stovari Update error\""},
        {"http://127.0.0.1:1/StovariUpdate.zip",
         "showErrorAndExit \"The update's address is not a secure (https) address.\nOnly https "
         "addresses are fetched.\" \"Stovari Update error\""},
    };
    // The recorder keeps the messages of both rounds. The two error texts differ, so the second
    // wait cannot be met by the first round's message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fetch(c.url), 4);
        EXPECT_TRUE(recorder.waitFor(c.error));
        EXPECT_FALSE(fs::exists(downloadFolder()));
    }
}

TEST_F(PackageFetcherTest, WrongArgumentsEndWithTheUsage) {
    // The last argument is left out. Status 1 sets wrong usage apart from a failed download's 4,
    // and nothing may reach the recorder.
    EXPECT_EQ(runProgram({program("PackageFetcher"), pageURL("x"), recorder.address()}), 1);
    EXPECT_TRUE(recorder.messages().empty());
}

// A server that takes the connection and never answers: only the cancel ends the download.
TEST_F(PackageFetcherTest, SIGUSR1CancelsTheDownloadAndItsFolderGoes) {
    // Close-on-exec keeps the listening socket out of the fetcher, which is started from this
    // process.
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 4), 0);
    // The port was left at 0 for bind, so the system chose a free one; it is read back here for
    // the address.
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/u.zip";

    // The strings are built before the fork, so the child only has to call execl, or _exit if that
    // fails.
    std::string fetcher = program("PackageFetcher"), socketPath = recorder.address();
    pid_t pid = fork();
    if (pid == 0) {
        execl(fetcher.c_str(), fetcher.c_str(), url.c_str(), socketPath.c_str(), "0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The socket becomes readable when a connection waits to be accepted. The system completes the
    // TCP connection by itself, so the fetcher is connected but gets no reply to its TLS handshake
    // and stays in the download.
    pollfd waiting{server, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 30000), 1) << "the fetcher never connected";
    // Checked before the signal, so that the folder's absence later is the work of the cancel.
    ASSERT_TRUE(fs::exists(downloadFolder()));
    kill(pid, SIGUSR1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(server);
    // Left unhandled, SIGUSR1 would kill the process. A normal exit with status 4 shows that the
    // fetcher caught it and ended by its own path.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_FALSE(fs::exists(downloadFolder()));
    // A cancel sends nothing: the update tool has gone already.
    EXPECT_FALSE(sent("runUpdateApplicationAndExit"));
    EXPECT_FALSE(sent("updateProgressBarMessage \"Download complete.\""));
}

}  // namespace
