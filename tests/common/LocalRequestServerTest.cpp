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

// A connection to the socket at `path`, made without waiting when `wait` is false; closed
// when it could not be made (errno tells why).
platform::FileDescriptor connectTo(const std::string& path, bool wait = true) {
    platform::FileDescriptor connection(
        socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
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
    ServingServer(const std::string& folder, LocalRequestServer::Handler handler) {
        ready_ = server_.setupLocalServer(folder);
        server_.setCallbackOnReceiveData(std::move(handler));
        if (ready_) thread_ = std::thread([this] { server_.serve(); });
    }
    ~ServingServer() {
        server_.stopServer();
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    LocalRequestServer& server() { return server_; }

  private:
    LocalRequestServer server_;
    std::thread thread_;
    bool ready_ = false;
};

TEST(LocalRequestServerTest, ARequestIsAnsweredOnItsConnection) {
    TemporaryFolder folder;
    std::string path = LocalRequestServer::socketPath(folder.path(), geteuid());
    std::vector<std::pair<std::optional<std::string>, LocalRequestServer::Sender>> seen;
    std::string log = capturedLog([&] {
        ServingServer serving(folder.path(), [&](const std::optional<std::string>& text,
                                                 const LocalRequestServer::Sender& sender) {
            seen.emplace_back(text, sender);
            return std::optional<std::string>(text.value_or("(no text)"));
        });
        ASSERT_TRUE(serving.ready());
        struct stat item {};
        ASSERT_EQ(stat(path.c_str(), &item), 0);
        EXPECT_EQ(item.st_mode & 0777, 0666u);
        // The caller's own socket is in a folder that only he may enter.
        ASSERT_EQ(stat(std::filesystem::path(path).parent_path().c_str(), &item), 0);
        EXPECT_EQ(item.st_mode & 0777, 0700u);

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

// Each user reaches the server through his own socket, which nobody else can reach; one whose
// request is held up (here by its handler) holds up only his own: another user is answered
// meanwhile, and beyond a few waiting connections his further ones wait in his socket.
TEST(LocalRequestServerTest, OneUsersRequestsWaitOnlyForHisOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as other users";
    const uid_t stranger = 65534, other = 65533;
    TemporaryFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const std::string own = LocalRequestServer::socketPath(folder.path(), geteuid());
    const std::string strangers = LocalRequestServer::socketPath(folder.path(), stranger);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    size_t held = 0;
    int strangerResult = -1;
    int inHand[2];  // tells the stranger that his first request is in the handler's hands
    ASSERT_EQ(pipe(inHand), 0);
    capturedLog([&] {
        ServingServer serving(folder.path(), [&](const std::optional<std::string>& text,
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
        ASSERT_TRUE(serving.server().addUser(stranger));
        ASSERT_TRUE(serving.server().addUser(stranger));  // once
        // Nobody reaches a socket but his own.
        struct Case {
            uid_t user;
            std::string socket;
            int error;
        };
        for (const auto& [user, socket, error] : std::vector<Case>{
                 {stranger, own, EACCES}, {other, own, EACCES}, {other, strangers, EACCES}}) {
            int result = testing_support::runInChild([&, user = user, socket = socket] {
                if (setgid(user) != 0 || setuid(user) != 0) return -2;
                return connectTo(socket, false).isOpen() ? 0 : errno;
            });
            EXPECT_EQ(result, error) << user << " to " << socket;
        }
        // The stranger's first request is in hand, the next four wait, the sixth cannot even
        // connect.
        std::thread strangerThread([&] {
            strangerResult = testing_support::runInChild([&] {
                if (setgid(stranger) != 0 || setuid(stranger) != 0) return 2;
                std::vector<platform::FileDescriptor> connections;
                for (int i = 0; i < 5; ++i) {
                    connections.push_back(connectTo(strangers, false));
                    if (!connections.back().isOpen()) return 10 + i;
                    std::string text = "wait " + std::to_string(i);
                    send(connections.back().get(), text.data(), text.size(), MSG_NOSIGNAL);
                    char byte;
                    if (i == 0 && read(inHand[0], &byte, 1) != 1) return 3;
                }
                auto sixth = connectTo(strangers, false);
                return !sixth.isOpen() && errno == EAGAIN ? 0 : 1;
            });
        });
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return held == 1; }));
        }
        ASSERT_EQ(write(inHand[1], "!", 1), 1);
        EXPECT_EQ(ask(own, "own"), "own");
        strangerThread.join();
        std::unique_lock guard(lock);
        release = true;
        changed.notify_all();
        // The four that waited are served in turn.
        EXPECT_TRUE(changed.wait_for(guard, 30s, [&] { return held == 5; }));
    });
    close(inHand[0]);
    close(inHand[1]);
    EXPECT_EQ(strangerResult, 0) << "the sixth connection did not wait";
    EXPECT_EQ(held, 5u);
}

TEST(LocalRequestServerTest, ASocketPathIsTakenOverOnlyFromAStaleSocket) {
    TemporaryFolder folder;
    const uid_t stale = 5001, taken = 5002;
    {
        // Left behind as a crashed daemon would leave it.
        std::filesystem::create_directories(folder / "5001");
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = LocalRequestServer::socketPath(folder.path(), stale);
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    std::filesystem::create_directories(folder / "5002");
    std::ofstream(LocalRequestServer::socketPath(folder.path(), taken)) << "keep";
    LocalRequestServer server;
    capturedLog([&] {
        ASSERT_TRUE(server.setupLocalServer(folder.path()));
        EXPECT_TRUE(server.addUser(stale));
        EXPECT_FALSE(server.addUser(taken));
    });
    EXPECT_TRUE(
        std::filesystem::is_regular_file(LocalRequestServer::socketPath(folder.path(), taken)));
    // A folder that others may change is none for the sockets.
    TemporaryFolder open;
    ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
    LocalRequestServer another;
    EXPECT_FALSE(another.setupLocalServer(open.path()));
}

}  // namespace
