#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "common/LocalDatagram.h"
#include "common/LocalMessages.h"
#include "common/UDPClient.h"
#include "common/UDPServer.h"

namespace {

using namespace std::chrono_literals;
using testing_support::capturedLog;
using testing_support::TemporaryFolder;

// A server serving on a thread of its own, and what it delivered.
class ServingServer {
  public:
    struct Delivery {
        std::optional<std::string> text;
        UDPServer::Sender sender;
    };

    explicit ServingServer(std::function<bool(UDPServer&)> setup) {
        ready_ = setup(server_);
        server_.setCallbackOnReceiveData(
            [this](const std::optional<std::string>& text, const UDPServer::Sender& sender) {
                if (answer_ && text) server_.answer(sender, answer_(*text));
                std::lock_guard guard(lock_);
                deliveries_.push_back({text, sender});
                changed_.notify_all();
            });
        if (ready_) thread_ = std::thread([this] { server_.serve(); });
    }
    ~ServingServer() { stop(); }

    void stop() {
        server_.stopServer();
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    std::string address() const { return server_.getServerAddress().value_or(""); }
    void answerWith(std::function<std::string(const std::string&)> answer) {
        answer_ = std::move(answer);
    }

    // Waits (generously) until `count` datagrams were delivered.
    std::vector<Delivery> deliveries(size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 30s, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }

  private:
    UDPServer server_;
    bool ready_ = false;
    std::function<std::string(const std::string&)> answer_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

bool sendRaw(const std::string& path, const std::string& bytes) {
    int fd = LocalDatagram::openSocket();
    bool sent = fd >= 0 && LocalDatagram::sendTo(fd, bytes, path);
    if (fd >= 0) close(fd);
    return sent;
}

TEST(LocalMessagingTest, AMessageArrivesWholeWithItsSender) {
    std::string log = capturedLog([] {
        ServingServer server([](UDPServer& s) { return s.setupLocalServer(); });
        ASSERT_TRUE(server.ready());
        struct stat folder;
        ASSERT_EQ(stat(server.address().substr(0, server.address().rfind('/')).c_str(), &folder),
                  0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);

        UDPClient client;
        EXPECT_FALSE(client.sendMessage(std::string("lost")));  // no address yet
        client.setServerAddress(server.address());
        EXPECT_FALSE(client.sendMessage(std::nullopt));
        const std::string request = LocalMessages::mkdirMessage("/media/usb stick/.stovari");
        const std::string longest(UDPServer::kBufferSize - 1, 'x');
        EXPECT_TRUE(client.sendMessage(request));
        EXPECT_TRUE(client.sendMessage(longest));
        EXPECT_FALSE(client.sendMessage(longest + "x"));  // more than a server takes
        // Longer datagrams are dropped, not cut; bytes that are not UTF-8 arrive as no text.
        EXPECT_TRUE(sendRaw(server.address(), longest + "xyz"));
        EXPECT_TRUE(sendRaw(server.address(), "\xff\xfe"));
        EXPECT_TRUE(client.sendMessage(std::string("last")));

        auto got = server.deliveries(4);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].text, request);
        EXPECT_EQ(got[0].sender.uid, getuid());
        EXPECT_EQ(got[0].sender.pid, getpid());
        EXPECT_EQ(got[1].text, longest);
        EXPECT_EQ(got[2].text, std::nullopt);
        EXPECT_EQ(got[3].text, "last");
        server.stop();
        // The socket and its private folder go with the loop.
        EXPECT_NE(access(server.address().c_str(), F_OK), 0);
    });
    std::string from =
        "Received packet from pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
    EXPECT_NE(log.find(from + "\nData: mkdir /media/usb stick/.stovari\n\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Dropped packet from " + from.substr(21) + ": longer than 1023 bytes"),
              std::string::npos)
        << log;
}

TEST(LocalMessagingTest, StopEndsTheLoopWithoutWaitingForAMessage) {
    ServingServer server([](UDPServer& s) { return s.setupLocalServer(); });
    ASSERT_TRUE(server.ready());
    server.stop();  // would hang here if the loop waited for one more datagram
    EXPECT_TRUE(server.deliveries(0).empty());
}

TEST(LocalMessagingTest, OnlyAcceptedSendersAreDelivered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    TemporaryFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const uid_t stranger = 65534;
    for (auto senders : {UDPServer::Senders::SameUser, UDPServer::Senders::AnyUser}) {
        std::string log = capturedLog([&] {
            ServingServer server(
                [&](UDPServer& s) { return s.setupLocalServer(folder / "socket", senders); });
            ASSERT_TRUE(server.ready());
            // Reachable by the stranger in both cases, so that only the credentials decide.
            ASSERT_EQ(chmod(server.address().c_str(), 0666), 0);
            int sent = testing_support::runInChild([&] {
                if (setgid(stranger) != 0 || setuid(stranger) != 0) return 2;
                return sendRaw(server.address(), "from a stranger") ? 0 : 1;
            });
            ASSERT_EQ(sent, 0);
            ASSERT_TRUE(sendRaw(server.address(), "own"));
            auto expected = senders == UDPServer::Senders::AnyUser ? 2u : 1u;
            auto got = server.deliveries(expected);
            ASSERT_EQ(got.size(), expected);
            if (senders == UDPServer::Senders::AnyUser) {
                EXPECT_EQ(got[0].text, "from a stranger");
                EXPECT_EQ(got[0].sender.uid, stranger);
            }
            EXPECT_EQ(got.back().text, "own");
        });
        bool refused = log.find("Refused packet from pid ") != std::string::npos &&
                       log.find(" uid 65534") != std::string::npos;
        EXPECT_EQ(refused, senders == UDPServer::Senders::SameUser) << log;
        EXPECT_EQ(log.find("from a stranger") != std::string::npos,
                  senders == UDPServer::Senders::AnyUser);
    }
}

TEST(LocalMessagingTest, AnAnswerComesBackToTheAskingClientOnly) {
    capturedLog([] {
        ServingServer server([](UDPServer& s) { return s.setupLocalServer(); });
        ASSERT_TRUE(server.ready());
        server.answerWith([](const std::string& text) { return "re: " + text; });
        UDPClient client;
        client.setServerAddress(server.address());
        EXPECT_EQ(client.sendMessageAndWaitForAnswer("ping", 30s, getuid()), "re: ping");
        // An answer from any other user is not taken for the server's.
        EXPECT_EQ(client.sendMessageAndWaitForAnswer("ping", 200ms, getuid() + 1), std::nullopt);
        // A server without a socket at the address: nothing sent, nothing awaited.
        client.setServerAddress(server.address() + "-missing");
        EXPECT_EQ(client.sendMessageAndWaitForAnswer("ping", 30s, getuid()), std::nullopt);
    });
}

// A request whose sender names another socket by the time the answer goes: its own socket
// path swapped for a link to a victim's socket, or a socket connected to the victim sent as
// the answer channel. The answer goes to neither: a marker sent to the victim afterwards is
// the first thing it gets.
TEST(LocalMessagingTest, AnAnswerGoesOnlyWhereTheRequestCameFrom) {
    capturedLog([] {
        TemporaryFolder folder;
        std::string victimPath = folder / "victim", own = folder / "sender";
        ServingServer victim([&](UDPServer& s) {
            return s.setupLocalServer(victimPath, UDPServer::Senders::SameUser);
        });
        ServingServer server([&](UDPServer& s) {
            return s.setupLocalServer(folder / "server", UDPServer::Senders::AnyUser);
        });
        ASSERT_TRUE(victim.ready() && server.ready());
        server.answerWith([&](const std::string& text) {
            unlink(own.c_str());
            EXPECT_EQ(symlink(victimPath.c_str(), own.c_str()), 0);
            return "answer to " + text;
        });

        platform::FileDescriptor named(LocalDatagram::openSocket());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, own.c_str(), own.size());
        ASSERT_EQ(bind(named.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(LocalDatagram::sendTo(named.get(), "by its path", folder / "server"));

        platform::FileDescriptor towardsVictim(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::memcpy(address.sun_path, victimPath.c_str(), victimPath.size());
        ASSERT_EQ(
            connect(towardsVictim.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        platform::FileDescriptor plain(LocalDatagram::openSocket());
        ASSERT_TRUE(LocalDatagram::sendTo(plain.get(), "by a channel to the victim",
                                          folder / "server", towardsVictim.get()));
        ASSERT_EQ(server.deliveries(2).size(), 2u);

        ASSERT_TRUE(sendRaw(victimPath, "marker"));
        auto delivered = victim.deliveries(1);
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.front().text, "marker");
    });
}

TEST(LocalMessagingTest, ASocketPathIsTakenOverOnlyFromAStaleSocket) {
    TemporaryFolder folder;
    {
        UDPServer first;
        ASSERT_TRUE(first.setupLocalServer(folder / "daemon", UDPServer::Senders::AnyUser));
        struct stat item;
        ASSERT_EQ(stat((folder / "daemon").c_str(), &item), 0);
        EXPECT_EQ(item.st_mode & 0777, 0666u);
        // Left behind as a crashed daemon would leave it.
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string stale = folder / "stale";
        std::memcpy(address.sun_path, stale.c_str(), stale.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    UDPServer second;
    EXPECT_TRUE(second.setupLocalServer(folder / "stale", UDPServer::Senders::SameUser));
    std::ofstream(folder / "file") << "keep";
    UDPServer third;
    EXPECT_FALSE(third.setupLocalServer(folder / "file", UDPServer::Senders::SameUser));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "file"));
}

TEST(LocalMessagingTest, FolderRequestsFollowTheDaemonsRule) {
    struct Case {
        std::string message;
        std::optional<std::string> folder;
    } cases[] = {
        {"mkdir /media/usb stick/.stovari", "/media/usb stick/.stovari"},
        {"mkdir", std::nullopt},
        {"mkdir ", std::nullopt},
        {"1000", std::nullopt},
        {"mkdi", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalMessages::folderOfFolderRequest(c.message), c.folder) << c.message;
    }
}

}  // namespace
