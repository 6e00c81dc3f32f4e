/*
 * Sends datagrams to a UDPServer, through UDPClient or a raw LocalDatagram socket, and checks what
 * it delivers, what it logs and how it stops. ServingServer runs the server's loop on a thread of
 * its own, where a callback collects the deliveries under a mutex until the test asks for a number
 * of them. Where something must not arrive, a later message that does arrive shows that the
 * earlier one was already dealt with. The last test needs no server: it checks which message texts
 * name a folder.
 */
#include <sys/stat.h>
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

    // The setup runs on the caller's thread and the callback is in place before serve() starts, so
    // the first datagram already finds it. When the setup fails no thread is started, and ready()
    // tells the test.
    explicit ServingServer(std::function<bool(UDPServer&)> setup) {
        ready_ = setup(server_);
        server_.setCallbackOnReceiveData(
            [this](const std::optional<std::string>& text, const UDPServer::Sender& sender) {
                std::lock_guard guard(lock_);
                deliveries_.push_back({text, sender});
                changed_.notify_all();
            });
        if (ready_) thread_ = std::thread([this] { server_.serve(); });
    }
    // The join has to come before the members go: lock_, changed_ and deliveries_ are destroyed
    // before thread_ and server_, and the callback uses them on the serving thread.
    ~ServingServer() { stop(); }

    // May be called again, as the destructor does after a test stopped the server itself: once
    // joined, the thread is no longer joinable.
    void stop() {
        server_.stopServer();
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    std::string address() const { return server_.getServerAddress().value_or(""); }

    // Waits (generously) until `count` datagrams were delivered.
    std::vector<Delivery> deliveries(size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 30s, [&] { return deliveries_.size() >= count; });
        // A copy made under the lock, since the serving thread may still be adding. After a
        // timeout it holds fewer than `count`, so callers check the size before they index it.
        return deliveries_;
    }

  private:
    UDPServer server_;
    bool ready_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// Goes round UDPClient, whose sendMessage refuses text longer than a server takes, so that the
// server's own check is reached.
bool sendRaw(const std::string& path, const std::string& bytes) {
    int fd = LocalDatagram::openSocket();
    bool sent = fd >= 0 && LocalDatagram::sendTo(fd, bytes, path);
    if (fd >= 0) close(fd);
    return sent;
}

TEST(LocalMessagingTest, AMessageArrivesWholeWithItsSender) {
    // A failed ASSERT inside the lambda leaves only the lambda; the log checks after it still run.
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

        // Five sends succeed after the address is set, but the one three bytes too long is
        // dropped, which leaves request, longest, the one without text, and "last". As "last" was
        // sent after the dropped one, the fourth delivery also shows that nothing came in its
        // place.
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
    // The first 21 characters are "Received packet from ", so substr(21) leaves "pid N uid M",
    // which both log lines share.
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

TEST(LocalMessagingTest, OnlyTheOwnUsersMessagesAreDelivered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    const uid_t stranger = 65534;
    std::string log = capturedLog([&] {
        ServingServer server([&](UDPServer& s) { return s.setupLocalServer(); });
        ASSERT_TRUE(server.ready());
        // Reachable by the stranger, so that only the credentials decide.
        std::string folder = server.address().substr(0, server.address().rfind('/'));
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(server.address().c_str(), 0666), 0);
        int sent = testing_support::runInChild([&] {
            // The group is changed first: after setuid the child no longer has the right to change
            // it. Status 2 means the switch failed, 1 that the send failed.
            if (setgid(stranger) != 0 || setuid(stranger) != 0) return 2;
            return sendRaw(server.address(), "from a stranger") ? 0 : 1;
        });
        ASSERT_EQ(sent, 0);
        // Sent after the stranger's datagram, so once "own" is delivered the other has been
        // handled, and a size of exactly 1 shows that it was not delivered.
        ASSERT_TRUE(sendRaw(server.address(), "own"));
        auto got = server.deliveries(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.back().text, "own");
    });
    EXPECT_NE(log.find("Refused packet from pid "), std::string::npos) << log;
    EXPECT_NE(log.find(" uid 65534"), std::string::npos) << log;
    // The refusal is logged with the sender's ids but without the text he sent.
    EXPECT_EQ(log.find("from a stranger"), std::string::npos) << log;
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
