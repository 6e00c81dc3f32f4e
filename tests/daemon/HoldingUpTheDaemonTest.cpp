// A local user (mallory) tries to stop the root daemon answering anybody; alice's folder
// request must still be answered as ever. Each way runs against the real daemon, as those users.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "RootDaemonFixture.h"

namespace {

using namespace root_daemon_test;

class HoldingUpTheDaemonTest : public RootDaemonTest {
  protected:
    void SetUp() override {
        RootDaemonTest::SetUp();
        if (IsSkipped()) return;
        platform::Value none = platform::Value::dictionary({});
        addUser({"alice", 5001}, none, none);
        addUser({"mallory", 5007}, none, none);
        startDaemon();
    }

    // The descriptor went to the daemon along with the request. A daemon whose socket refuses
    // descriptors (Linux 6.16 and later) is out of reach of the trap. The caller returns when
    // this skipped or failed.
    void expectTrapSet(const std::string& how) {
        if (how.find(std::string("not sent: ") + strerror(EPERM)) != std::string::npos)
            GTEST_SKIP() << "the daemon's socket refuses descriptors here: " << how;
        ASSERT_NE(how.find(": sent"), std::string::npos) << "the trap was not set: " << how;
    }

    // alice asks for a folder that is refused at once; the answer must come, not the
    // connector's "did not answer" after its wait.
    void expectAliceAnswered() {
        std::string answer = requestFolder("/srv/alice/.stovari", 5001);
        EXPECT_EQ(answer.rfind("The folder /srv/alice/.stovari is not created", 0), 0u) << answer;
    }
};

// A TCP connection whose send queue is full (the peer reads nothing) and that lingers on close
// for an hour: whoever drops its last descriptor waits that long. mallory lets go of his copy
// while the daemon has not yet taken the request (the test holds the daemon for that moment).
TEST_F(HoldingUpTheDaemonTest, ASocketThatLingersOnCloseHoldsNobodyUp) {
    ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
    std::string how = holdAsUser(5007, [] {
        int small = 4096;
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int client = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return std::string("(no connection)");
        // The accepted end stays in the listener's queue, unread, while this process stays.
        linger hour{1, 3600};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hour, sizeof hour);
        fcntl(client, F_SETFL, O_NONBLOCK);
        std::string block(65536, 'x');
        while (send(client, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
        std::string sent = sendToDaemon("mkdir /srv/m/.stovari", client);
        if (sent.find(": sent") != std::string::npos) close(client);  // the daemon's is the last
        return sent;
    });
    ASSERT_EQ(kill(daemon_, SIGCONT), 0);
    expectTrapSet(how);
    if (IsSkipped() || HasFatalFailure()) return;
    expectAliceAnswered();
}

TEST_F(HoldingUpTheDaemonTest, AFileWhoseFlushNeverEndsHoldsNobodyUp) {
    std::string mount = homeOf("mallory") + "/m1";
    if (!mountStallingFileSystem(mount)) GTEST_SKIP() << "cannot mount a FUSE file system here";
    std::string how = holdAsUser(5007, [&] {
        int file = open((mount + "/f").c_str(), O_RDONLY);
        if (file < 0) return std::string("(cannot open the file)");
        return sendToDaemon("mkdir /srv/m/.stovari", file);  // and kept open
    });
    expectTrapSet(how);
    if (IsSkipped() || HasFatalFailure()) return;
    expectAliceAnswered();
}

// mallory asks for a folder on his own FUSE mount, whose root never opens: the check that he
// may read it must not wait for good, and the mount is none of the volumes folders are made on.
TEST_F(HoldingUpTheDaemonTest, AFolderRequestOnAMountThatNeverOpensHoldsNobodyUp) {
    std::string mount = homeOf("mallory") + "/m2";
    if (!mountStallingFileSystem(mount)) GTEST_SKIP() << "cannot mount a FUSE file system here";
    std::string how =
        holdAsUser(5007, [&] { return sendToDaemon("mkdir " + mount + "/.stovari", -1); });
    SCOPED_TRACE(how);
    expectAliceAnswered();
    std::string answer = requestFolder(mount + "/.stovari", 5007);
    EXPECT_EQ(answer, "The folder " + mount + "/.stovari is not created: " + mount +
                          " is not a volume that can be backed up");
}

// A request is logged before it is handled, as one line: a line feed in it cannot make a line
// of its own in root's log.
TEST_F(HoldingUpTheDaemonTest, ARequestIsLoggedAsOneLine) {
    std::string forged = "Request from pid 1 uid 0: 0";
    std::string how =
        asUser(5007, [&] { return sendToDaemon("mkdir /srv/m\n" + forged + "\n/.stovari", -1); });
    SCOPED_TRACE(how);
    std::string line = "uid 5007: mkdir /srv/m\\x0a" + forged + "\\x0a/.stovari\n";
    std::string log = tmp() + "/daemon.log";
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find(line) != std::string::npos; }))
        << readFile(log);
    EXPECT_EQ(distinctLines(readFile(log)).count(forged), 0u);
}

}  // namespace
