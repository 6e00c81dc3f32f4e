#include "common/LocalRequestServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "platform/FileDescriptor.h"

namespace {

using namespace std::chrono_literals;
using testing_support::capturedLog;
using testing_support::TemporaryFolder;

// A connection to the socket at `path`; closed when it could not be made.
platform::FileDescriptor connectTo(const std::string& path) {
    platform::FileDescriptor connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        connection.reset();
    return connection;
}

// The answer on the connection; "(closed)" when it closed without one.
std::string answerOn(const platform::FileDescriptor& connection) {
    pollfd ready{connection.get(), POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) return "(no answer)";
    char buffer[LocalRequestServer::kBufferSize];
    ssize_t length = recv(connection.get(), buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "(closed)";
}

std::string ask(const std::string& path, const std::string& text) {
    auto connection = connectTo(path);
    if (!connection.isOpen()) return "(no connection)";
    if (send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return "(not sent)";
    return answerOn(connection);
}

// A server serving on a thread of its own with the given handler.
class ServingServer {
  public:
    ServingServer(const std::string& path, LocalRequestServer::Handler handler) {
        ready_ = server_.setupLocalServer(path);
        server_.setCallbackOnReceiveData(std::move(handler));
        if (ready_) thread_ = std::thread([this] { server_.serve(); });
    }
    ~ServingServer() {
        server_.stopServer();
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    const LocalRequestServer& server() const { return server_; }

  private:
    LocalRequestServer server_;
    std::thread thread_;
    bool ready_ = false;
};

TEST(LocalRequestServerTest, ARequestIsAnsweredOnItsConnection) {
    TemporaryFolder folder;
    std::string path = folder / "daemon";
    std::vector<std::pair<std::optional<std::string>, LocalRequestServer::Sender>> seen;
    std::string log = capturedLog([&] {
        ServingServer serving(path, [&](const std::optional<std::string>& text,
                                        const LocalRequestServer::Sender& sender) {
            seen.emplace_back(text, sender);
            return std::optional<std::string>(text.value_or("(no text)"));
        });
        ASSERT_TRUE(serving.ready());
        struct stat item {};
        ASSERT_EQ(stat(path.c_str(), &item), 0);
        EXPECT_EQ(item.st_mode & 0777, 0666u);

        const std::string longest(LocalRequestServer::kBufferSize - 1, 'x');
        EXPECT_EQ(ask(path, "mkdir /a\nb"), "mkdir /a\nb");
        EXPECT_EQ(ask(path, longest), longest);
        EXPECT_EQ(ask(path, "\xff\xfe"), "(no text)");
        // A longer request is dropped, not cut.
        EXPECT_EQ(ask(path, longest + "x"), "(closed)");

        if (serving.server().refusesDescriptors()) {
            auto connection = connectTo(path);
            int descriptor = STDIN_FILENO;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            char byte = 'x';
            iovec piece{&byte, 1};
            msghdr message{};
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* part = CMSG_FIRSTHDR(&message);
            part->cmsg_level = SOL_SOCKET;
            part->cmsg_type = SCM_RIGHTS;
            part->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(part), &descriptor, sizeof descriptor);
            EXPECT_LT(sendmsg(connection.get(), &message, MSG_NOSIGNAL), 0);
            EXPECT_EQ(errno, EPERM);
        }
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second.uid, getuid());
    EXPECT_EQ(seen[0].second.pid, getpid());
    EXPECT_EQ(seen[2].first, std::nullopt);
    std::string from = "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
    // Each request is one line of the log, whatever it holds.
    EXPECT_NE(log.find("Request from " + from + ": mkdir /a\\x0ab\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Request from " + from + ": \\xff\\xfe\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Dropped request from " + from + ": longer than 1023 bytes"),
              std::string::npos)
        << log;
}

// A user whose request is held up (here by its handler) holds up only his own: another user
// is answered meanwhile, and beyond a few waiting requests his further ones are closed at once.
TEST(LocalRequestServerTest, OneUsersRequestsWaitOnlyForHisOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    const uid_t stranger = 65534;
    TemporaryFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    std::string path = folder / "daemon";
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    size_t held = 0;
    int strangerResult = -1;
    int inHand[2];  // tells the stranger that his first request is in the handler's hands
    ASSERT_EQ(pipe(inHand), 0);
    std::string log = capturedLog([&] {
        ServingServer serving(path, [&](const std::optional<std::string>& text,
                                        const LocalRequestServer::Sender& sender) {
            std::unique_lock guard(lock);
            if (sender.uid == stranger) {
                ++held;
                changed.notify_all();
                changed.wait(guard, [&] { return release; });
            }
            return text;
        });
        ASSERT_TRUE(serving.ready());
        // The stranger's first request is in hand, the next four wait, the sixth is refused.
        std::thread strangers([&] {
            strangerResult = testing_support::runInChild([&] {
                if (setgid(stranger) != 0 || setuid(stranger) != 0) return 2;
                std::vector<platform::FileDescriptor> connections;
                for (int i = 0; i < 6; ++i) {
                    connections.push_back(connectTo(path));
                    std::string text = "wait " + std::to_string(i);
                    send(connections.back().get(), text.data(), text.size(), MSG_NOSIGNAL);
                    char byte;
                    if (i == 0 && read(inHand[0], &byte, 1) != 1) return 3;
                }
                return answerOn(connections[5]) == "(closed)" ? 0 : 1;
            });
        });
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return held == 1; }));
        }
        ASSERT_EQ(write(inHand[1], "!", 1), 1);
        EXPECT_EQ(ask(path, "own"), "own");
        // Released only once the stranger has sent all six and seen the last one closed, so
        // none of them can reach a worker that is already free.
        strangers.join();
        {
            std::lock_guard guard(lock);
            release = true;
            changed.notify_all();
        }
    });
    close(inHand[0]);
    close(inHand[1]);
    EXPECT_EQ(strangerResult, 0) << "the sixth request was not closed at once";
    EXPECT_EQ(held, 5u);
    EXPECT_EQ(testing_support::occurrences(log, "Refused requests from uid 65534"), 1u) << log;
}

TEST(LocalRequestServerTest, ASocketPathIsTakenOverOnlyFromAStaleSocket) {
    TemporaryFolder folder;
    {
        // Left behind as a crashed daemon would leave it.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string stale = folder / "stale";
        std::memcpy(address.sun_path, stale.c_str(), stale.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    LocalRequestServer second;
    EXPECT_TRUE(second.setupLocalServer(folder / "stale"));
    std::ofstream(folder / "file") << "keep";
    LocalRequestServer third;
    EXPECT_FALSE(third.setupLocalServer(folder / "file"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "file"));
}

}  // namespace
