// A local user (mallory) tries to stop the root daemon answering anybody; alice's folder
// request must still be answered as ever. Each way runs against the real daemon, as those users.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "RootDaemonFixture.h"
#include "common/LocalRequestServer.h"

namespace {

using namespace root_daemon_test;

// A TCP connection whose send queue is full (the peer reads nothing) and that lingers on close
// for an hour: whoever drops its last descriptor waits that long. The accepted end stays in
// the listener's queue, unread, while the process that made it stays. -1 when none is made.
int lingeringSocket() {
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
        return -1;
    linger hour{1, 3600};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hour, sizeof hour);
    fcntl(client, F_SETFL, O_NONBLOCK);
    std::string block(65536, 'x');
    while (send(client, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    return client;
}

// Every way is tried on the kernel as it is and as on a kernel before Linux 6.16, where the
// daemon's socket cannot refuse descriptors (SO_PASSRIGHTS unknown).
class HoldingUpTheDaemonTest : public RootDaemonTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        RootDaemonTest::SetUp();
        if (IsSkipped()) return;
        withoutPassRights_ = GetParam();
        if (withoutPassRights_ && !testing_support::canHidePassRights())
            GTEST_SKIP() << "no seccomp filter for this machine's architecture";
        platform::Value none = platform::Value::dictionary({});
        // alice's agent is started at every tick.
        addUser({"alice", 5001}, platform::Value::dictionary({{"LoggedIn", "Yes"}}),
                platform::Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", true}}));
        addUser({"mallory", 5007}, none, none);
        descriptorLimit_ = kDaemonsDescriptorLimit;
        startDaemon();
    }

    // Low enough that a few connections carry more descriptors than the daemon may hold.
    static constexpr rlim_t kDaemonsDescriptorLimit = 2048;

    // The daemon's soft limit of descriptors now; 0 when it cannot be read.
    size_t daemonsDescriptorLimit() const {
        std::string limits = readFile("/proc/" + std::to_string(daemon_) + "/limits");
        size_t line = limits.find("Max open files");
        return line == std::string::npos
                   ? 0
                   : std::strtoul(limits.c_str() + line + std::strlen("Max open files"), nullptr,
                                  10);
    }

    // The descriptor went to the daemon along with the request. A daemon whose socket refuses
    // descriptors (Linux 6.16 and later) is out of reach of the trap. The caller returns when
    // this skipped or failed.
    void expectTrapSet(const std::string& how) {
        if (how.find(std::string("not sent: ") + strerror(EPERM)) != std::string::npos)
            GTEST_SKIP() << "the daemon's socket refuses descriptors here: " << how;
        ASSERT_NE(how.find(": sent"), std::string::npos) << "the trap was not set: " << how;
    }

    void expectAttackCostsOnlyHim(bool heldInAFlush);

    // alice asks for a folder that is refused at once; the answer must come, not the
    // connector's "did not answer" after its wait.
    void expectAliceAnswered() {
        auto asked = std::chrono::steady_clock::now();
        std::string answer = requestFolder("/srv/alice/.stovari", 5001);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        RecordProperty("alice_waited_ms", std::to_string(waited.count()));
        EXPECT_EQ(answer.rfind("The folder /srv/alice/.stovari is not created", 0), 0u) << answer;
    }

    // How many of the daemon's descriptors are open on the file.
    size_t daemonsDescriptorsOf(const std::string& file) const {
        size_t count = 0;
        std::error_code error;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::to_string(daemon_) + "/fd", error)) {
            if (fs::read_symlink(fd.path(), error) == file) ++count;
        }
        return count;
    }

    // Another tick starts alice's agent.
    void expectTickDone() {
        std::string log = tmp() + "/systemctl.log";
        std::string alice = "start --no-block stovari-agent@5001.service";
        size_t before = occurrences(readFile(log), alice);
        EXPECT_TRUE(waitUntil([&] { return occurrences(readFile(log), alice) > before; }))
            << readFile(tmp() + "/daemon.log");
    }

    // Run as mallory with the daemon stopped: connections that send nothing keep his worker
    // waiting and fill his socket's queue but for its last place, so that the next connection
    // is the last one that can wait. False when they could not be made.
    static bool fillQueue() {
        for (size_t i = 0; i + 1 < LocalRequestServer::kMostWaiting; ++i) {
            if (idleConnectionToDaemon() < 0) return false;
        }
        return true;
    }
};

// A new connection to the daemon that carries `messages` requests, each with as many
// descriptors as the kernel passes at once: copies of /dev/null, and `last` among the last
// one's when given. What was sent, for a trace; the connection stays open.
std::string floodToDaemon(size_t messages, int last = -1) {
    constexpr size_t kMostPerMessage = 253;
    sockaddr_un address = daemonAddress();
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Made without waiting: beyond the few that may wait, his connections wait in his socket.
    int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (devNull < 0 || connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address))
        return std::string("(no connection: ") + strerror(errno) + ")";
    size_t sent = 0;
    for (size_t i = 0; i < messages; ++i) {
        std::vector<int> descriptors(kMostPerMessage, devNull);
        if (i + 1 == messages && last >= 0) descriptors.back() = last;
        std::string how = sendToSocket(connection, "mkdir /srv/m/.stovari", descriptors);
        if (how != "sent")
            return "connection: " + (sent > 0 ? "sent " + std::to_string(sent) + ", then " : "") +
                   how;
        sent += descriptors.size();
    }
    close(devNull);
    return "connection: sent " + std::to_string(sent) + " descriptors";
}

// mallory's own descriptor limit as high as he may have it, so that he can send many.
void raiseOwnDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// mallory lets go of his copy of a lingering socket while the daemon has not yet taken the
// request (the test holds the daemon for that moment).
TEST_P(HoldingUpTheDaemonTest, ASocketThatLingersOnCloseHoldsNobodyUp) {
    ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
    std::string how = holdAsUser(5007, [] {
        int client = lingeringSocket();
        if (client < 0) return std::string("(no connection)");
        std::string sent = sendToDaemon("mkdir /srv/m/.stovari", client);
        if (sent.find(": sent") != std::string::npos) close(client);  // the daemon's is the last
        return sent;
    });
    ASSERT_EQ(kill(daemon_, SIGCONT), 0);
    expectTrapSet(how);
    if (IsSkipped() || HasFatalFailure()) return;
    expectAliceAnswered();
}

// The same socket on the last connection that may wait for mallory's worker, behind others
// that keep it waiting.
TEST_P(HoldingUpTheDaemonTest, ASocketThatLingersBehindAFullQueueHoldsNobodyUp) {
    ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
    std::string how = holdAsUser(5007, [] {
        if (!fillQueue()) return std::string("(no idle connection)");
        int client = lingeringSocket();
        if (client < 0) return std::string("(no connection)");
        std::string sent = sendToDaemon("mkdir /srv/m/.stovari", client);
        if (sent.find(": sent") != std::string::npos) close(client);
        return sent;
    });
    ASSERT_EQ(kill(daemon_, SIGCONT), 0);
    expectTrapSet(how);
    if (IsSkipped() || HasFatalFailure()) return;
    expectAliceAnswered();
    expectAliceAnswered();
}

// Behind a full queue, a file whose flush never ends and, behind it, more copies of /dev/null
// than the daemon may hold: whoever closes that file waits for good, and the daemon must still
// have descriptors for alice's request and for its ticks.
TEST_P(HoldingUpTheDaemonTest, AFileWhoseFlushNeverEndsBehindAFullQueueHoldsNobodyUp) {
    std::string mount = homeOf("mallory") + "/m3";
    if (!mountStallingFileSystem(mount)) GTEST_SKIP() << "cannot mount a FUSE file system here";
    ASSERT_LT(daemonsDescriptorLimit(), 3 * 2530u);
    const size_t ownNulls = daemonsDescriptorsOf("/dev/null");
    ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
    std::string how = holdAsUser(5007, [&] {
        raiseOwnDescriptorLimit();
        int file = open((mount + "/f").c_str(), O_RDONLY);
        if (file < 0) return std::string("(cannot open the file)");
        if (!fillQueue()) return std::string("(no idle connection)");
        std::string sent = sendToDaemon("mkdir /srv/m/.stovari", file);
        // Each carries 2,530: together more than the daemon's table holds.
        for (int i = 0; i < 3; ++i) sent += "; " + floodToDaemon(10);
        return sent;
    });
    ASSERT_EQ(kill(daemon_, SIGCONT), 0);
    SCOPED_TRACE(how);
    expectTrapSet(how);
    if (IsSkipped() || HasFatalFailure()) return;
    expectAliceAnswered();
    expectTickDone();
    expectAliceAnswered();
    // Nothing mallory sent stays with the daemon.
    EXPECT_EQ(daemonsDescriptorsOf("/dev/null"), ownNulls);
    EXPECT_EQ(daemonsDescriptorsOf(mount + "/f"), 0u);
}

// One connection behind a full queue carrying more descriptors than the daemon's table holds,
// with a socket that lingers on close among the last: what does not fit must not be dropped
// by what serves the others.
TEST_P(HoldingUpTheDaemonTest, MoreDescriptorsThanTheDaemonHoldsBehindAFullQueueHoldNobodyUp) {
    const size_t limit = daemonsDescriptorLimit();
    ASSERT_GE(limit, 1024u);
    ASSERT_LT(limit, 10 * 253u);
    ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
    std::string how = holdAsUser(5007, [] {
        raiseOwnDescriptorLimit();
        if (!fillQueue()) return std::string("(no idle connection)");
        int client = lingeringSocket();
        if (client < 0) return std::string("(no connection)");
        std::string sent = floodToDaemon(10, client);
        if (sent.find(": sent") != std::string::npos) close(client);  // the daemon's is the last
        return sent;
    });
    ASSERT_EQ(kill(daemon_, SIGCONT), 0);
    SCOPED_TRACE(how);
    expectTrapSet(how);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_NE(how.find("sent 2530 descriptors"), std::string::npos) << how;
    expectAliceAnswered();
    expectTickDone();
    expectAliceAnswered();
}

TEST_P(HoldingUpTheDaemonTest, AFileWhoseFlushNeverEndsHoldsNobodyUp) {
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
TEST_P(HoldingUpTheDaemonTest, AFolderRequestOnAMountThatNeverOpensHoldsNobodyUp) {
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

// Nobody can even connect to another user's socket: mallory's attempts on alice's never reach
// the daemon, and each reaches his own.
TEST_P(HoldingUpTheDaemonTest, NobodyReachesAnotherUsersSocket) {
    std::ifstream portFile(StVDaemonIPCConnector::portFilePath());
    std::string folder((std::istreambuf_iterator<char>(portFile)),
                       std::istreambuf_iterator<char>());
    std::string how = asUser(5007, [&] {
        std::string result;
        for (uid_t user : {0u, 5001u}) {
            std::string path = LocalRequestServer::socketPath(folder, user);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.data(), path.size());
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            result += connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                          ? "connected; "
                          : std::string(strerror(errno)) + "; ";
            close(fd);
        }
        return result;
    });
    EXPECT_EQ(how, std::string(strerror(EACCES)) + "; " + strerror(EACCES) + "; ");
    expectAliceAnswered();
    EXPECT_EQ(requestFolder("/srv/m/.stovari", 5007).rfind("The folder /srv/m/.stovari", 0), 0u);
}

// A request is logged before it is handled, as one line: a line feed in it cannot make a line
// of its own in root's log.
TEST_P(HoldingUpTheDaemonTest, ARequestIsLoggedAsOneLine) {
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

// How much of each the daemon may hold at any time while mallory attacks: what it needs for
// itself and its users, far below what his connections carry.
constexpr size_t kMostDescriptors = 100;
constexpr size_t kMostThreads = 16;
constexpr size_t kMostChildren = 8;

// What the daemon holds now: its open descriptors, its threads, its children.
struct Holdings {
    size_t descriptors = 0;
    size_t threads = 0;
    size_t children = 0;
};

// The process's status, empty when it has ended meanwhile.
std::string statusOf(const fs::path& process) {
    std::string text;
    int fd = open((process / "status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

Holdings holdingsOf(pid_t daemon) {
    Holdings now;
    std::error_code error;
    std::string own = "/proc/" + std::to_string(daemon);
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator(own + "/fd", error))
        ++now.descriptors;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator(own + "/task", error))
        ++now.threads;
    std::string parent = "PPid:\t" + std::to_string(daemon) + "\n";
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        std::string status = statusOf(process.path());
        if (status.find(parent) != std::string::npos) ++now.children;
    }
    return now;
}

// The most the daemon held at once while it ran.
class HoldingsWatch {
  public:
    explicit HoldingsWatch(pid_t daemon)
        : watching_([this, daemon] {
              while (!done_) {
                  Holdings now = holdingsOf(daemon);
                  most_.descriptors = std::max(most_.descriptors, now.descriptors);
                  most_.threads = std::max(most_.threads, now.threads);
                  most_.children = std::max(most_.children, now.children);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~HoldingsWatch() { stop(); }
    Holdings stop() {
        done_ = true;
        if (watching_.joinable()) watching_.join();
        return most_;
    }

  private:
    std::atomic<bool> done_{false};
    Holdings most_;
    std::thread watching_;
};

// Stops every process of the caller's user that the daemon started (whatever takes his
// connections, if it runs with his ids).
void stopDaemonsChildren(pid_t daemon) {
    std::error_code error;
    std::string parent = "PPid:\t" + std::to_string(daemon) + "\n";
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        std::string status = statusOf(process.path());
        if (status.find(parent) == std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(process.path().filename().c_str(), nullptr, 10));
        if (pid > 0) kill(pid, SIGSTOP);
    }
}

// A connection to the daemon made without waiting, with the text and descriptors sent on it
// (mallory's copies stay his); -1 when the daemon takes no connection of his now. *carried
// tells whether the descriptors went along.
int connectionToDaemonCarrying(const std::vector<int>& descriptors, bool* carried) {
    *carried = false;
    sockaddr_un address = daemonAddress();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    std::string how = sendToSocket(fd, "mkdir /srv/m/.stovari", descriptors);
    *carried = how == "sent" && !descriptors.empty();
    // A socket that refuses descriptors (Linux 6.16 and later) still takes the request.
    if (how == std::string("not sent: ") + strerror(EPERM))
        how = sendToSocket(fd, "mkdir /srv/m/.stovari");
    if (how != "sent") {
        close(fd);
        return -1;
    }
    return fd;
}

// mallory's attack: whatever takes his connections is stopped, as soon as it shows up as a
// process of his; behind `first` (a descriptor that holds up whoever drops it, or none) come
// connections for up to 10 s, every hundredth with a socket of its own that lingers on close
// for an hour, and then connections that each carry 2,530 copies of /dev/null. It ends when
// they are sent or the daemon has taken none for a second. What was sent, for a trace.
std::string attack(pid_t daemon, int first) {
    raiseOwnDescriptorLimit();
    constexpr size_t kConnections = 100000;
    size_t sent = 0, lingering = 0, flooded = 0;
    if (first >= 0) {
        bool carried;
        int connection = connectionToDaemonCarrying({first}, &carried);
        if (connection < 0) return "(the first connection was not taken)";
        close(connection);
        ++sent;
    }
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto lastTaken = std::chrono::steady_clock::now();
    const auto floodFrom = lastTaken + 10s;
    for (size_t i = 0; i < kConnections + 3 && std::chrono::steady_clock::now() - lastTaken < 1s;) {
        // Past its time the flood comes, however many went before it.
        if (i < kConnections && std::chrono::steady_clock::now() > floodFrom) i = kConnections;
        if (i % 50 == 0) stopDaemonsChildren(daemon);
        std::vector<int> carried;
        int client = -1;
        if (i >= kConnections) {
            carried.assign(253, devNull);
        } else if (i % 100 == 0) {
            client = lingeringSocket();
            if (client < 0) return "(no lingering socket)";
            carried.push_back(client);
        }
        int connection = -1;
        bool taken = false;
        for (size_t message = 0; message < (i >= kConnections ? 10u : 1u); ++message) {
            if (message == 0) {
                connection = connectionToDaemonCarrying(carried, &taken);
            } else if (sendToSocket(connection, "mkdir /srv/m/.stovari", carried) != "sent") {
                break;
            }
        }
        // The daemon's copy of the lingering socket is meant to be the last; one it did not
        // take goes at once.
        if (client >= 0 && !taken) {
            linger abortive{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        // Let go of on a thread of mallory's: when the daemon's copy went first, his is the
        // last, and that close waits for the hour.
        if (client >= 0) std::thread([client] { close(client); }).detach();
        if (connection < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        close(connection);
        lastTaken = std::chrono::steady_clock::now();
        ++sent;
        if (client >= 0 && taken) ++lingering;
        if (i >= kConnections) ++flooded;
        ++i;
    }
    return "sent " + std::to_string(sent) + " connections, " + std::to_string(lingering) +
           " with a lingering socket, " + std::to_string(flooded) + " with 2,530 descriptors";
}

// Whatever takes mallory's connections, stopped by him or held in the flush of a file of his
// own FUSE mount, must never hand them to what serves the others: alice's request is answered
// and her agent started by the next tick, and the daemon's descriptors, threads and children
// stay bounded all along.
void HoldingUpTheDaemonTest::expectAttackCostsOnlyHim(bool heldInAFlush) {
    std::string mount = homeOf("mallory") + "/m4";
    if (heldInAFlush && !mountStallingFileSystem(mount))
        GTEST_SKIP() << "cannot mount a FUSE file system here";
    HoldingsWatch watch(daemon_);
    std::string how = holdAsUser(5007, [&] {
        int file = -1;
        if (heldInAFlush && (file = open((mount + "/f").c_str(), O_RDONLY)) < 0)
            return std::string("(cannot open the file)");
        return attack(daemon_, file);
    });
    SCOPED_TRACE(how);
    ASSERT_EQ(how.rfind("sent ", 0), 0u) << how;
    expectAliceAnswered();
    expectTickDone();
    expectAliceAnswered();
    Holdings most = watch.stop();
    EXPECT_LE(most.descriptors, kMostDescriptors);
    EXPECT_LE(most.threads, kMostThreads);
    EXPECT_LE(most.children, kMostChildren);
}

TEST_P(HoldingUpTheDaemonTest, WhatTakesAUsersConnectionsCannotBeStoppedBySenderAgainstTheOthers) {
    expectAttackCostsOnlyHim(false);
}

TEST_P(HoldingUpTheDaemonTest, WhatTakesAUsersConnectionsCannotBeHeldInAFlushAgainstTheOthers) {
    expectAttackCostsOnlyHim(true);
}

INSTANTIATE_TEST_SUITE_P(Kernels, HoldingUpTheDaemonTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& kernel) {
                             return kernel.param ? "WithoutPassRights" : "AsItIs";
                         });

}  // namespace
