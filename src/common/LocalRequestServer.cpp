#include "common/LocalRequestServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Utf8.h"

namespace {

// The kernel's option that lets a Unix-domain socket refuse descriptors (Linux 6.16).
#ifdef SO_PASSRIGHTS
constexpr int kPassRights = SO_PASSRIGHTS;
#else
constexpr int kPassRights = 83;
#endif

// Written to standard output, as every program of the system logs its messages there.
void print(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string senderText(const LocalRequestServer::Sender& sender) {
    return "pid " + std::to_string(sender.pid) + " uid " + std::to_string(sender.uid);
}

}  // namespace

std::string LocalRequestServer::oneLine(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    const bool utf8 = platform::isStrictUtf8(bytes);
    std::string line;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            line += "\\x";
            line += digits[c >> 4];
            line += digits[c & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

struct LocalRequestServer::Work {
    struct Pending {
        Sender sender;
        platform::FileDescriptor connection;
    };
    struct UserQueue {
        std::deque<Pending> waiting;
        bool refusalLogged = false;
    };

    std::mutex lock;
    std::condition_variable idle;
    // A user is here while a worker of his runs.
    std::map<uid_t, UserQueue> users;
    size_t workers = 0;
    Handler handler;
    // Refused connections that no child took, closed unread by a thread of their own while
    // there are any (dropping what one carries may wait for whoever holds its other end).
    std::deque<platform::FileDescriptor> toClose;
    bool closing = false;

    void runWorker(uid_t user);
    void handle(Pending& request) const;
    static void closeElsewhere(const std::shared_ptr<Work>& work,
                               platform::FileDescriptor connection);
    void runCloser();
};

void LocalRequestServer::Work::closeElsewhere(const std::shared_ptr<Work>& work,
                                              platform::FileDescriptor connection) {
    std::lock_guard guard(work->lock);
    work->toClose.push_back(std::move(connection));
    if (work->closing) return;
    try {
        std::thread([work] { work->runCloser(); }).detach();
        work->closing = true;
    } catch (const std::system_error&) {
        // Tried again with the next connection that no child takes.
    }
}

void LocalRequestServer::Work::runCloser() {
    for (;;) {
        platform::FileDescriptor next;
        {
            std::lock_guard guard(lock);
            if (toClose.empty()) {
                closing = false;
                return;
            }
            next = std::move(toClose.front());
            toClose.pop_front();
        }
        next.reset();
    }
}

void LocalRequestServer::Work::runWorker(uid_t user) {
    for (;;) {
        Pending next;
        {
            std::lock_guard guard(lock);
            auto& queue = users[user];
            if (queue.waiting.empty()) {
                users.erase(user);
                --workers;
                idle.notify_all();
                return;
            }
            next = std::move(queue.waiting.front());
            queue.waiting.pop_front();
        }
        handle(next);
    }
}

void LocalRequestServer::Work::handle(Pending& request) const {
    const int fd = request.connection.get();
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kReadLimit).count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        print("No request from " + senderText(request.sender) + " within " +
              std::to_string(kReadLimit.count()) + " s");
        return;
    }
    std::vector<char> buffer(kBufferSize);
    iovec piece{buffer.data(), buffer.size()};
    // No room for control data: a descriptor sent along is dropped by the kernel, never
    // installed here (closing one could wait for whoever holds its other end).
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t length;
    do {
        length = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return;
    // A longer request would be cut at an arbitrary byte; a cut folder path is another folder.
    if (static_cast<size_t>(length) >= kBufferSize) {
        print("Dropped request from " + senderText(request.sender) + ": longer than " +
              std::to_string(kBufferSize - 1) + " bytes");
        return;
    }
    std::string bytes(buffer.data(), static_cast<size_t>(length));
    print("Request from " + senderText(request.sender) + ": " + oneLine(bytes));
    if (!handler) return;
    std::optional<std::string> text;
    if (platform::isStrictUtf8(bytes)) text = bytes;
    auto answer = handler(text, request.sender);
    if (!answer || answer->size() >= kBufferSize) return;
    ssize_t sent;
    do {
        sent = send(fd, answer->data(), answer->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
}

LocalRequestServer::LocalRequestServer() : work_(std::make_shared<Work>()) {}

LocalRequestServer::~LocalRequestServer() {
    close();
    std::unique_lock guard(work_->lock);
    work_->idle.wait(guard, [this] { return work_->workers == 0; });
}

void LocalRequestServer::setCallbackOnReceiveData(Handler handler) {
    work_->handler = std::move(handler);
}

bool LocalRequestServer::setupLocalServer(const std::string& socketPath) {
    if (serverSocket_ >= 0) return false;
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return false;
    struct stat item;
    if (lstat(socketPath.c_str(), &item) == 0) {
        // Left by an earlier run; anything else at the name is not ours to remove.
        if (!S_ISSOCK(item.st_mode) || unlink(socketPath.c_str()) != 0) return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    serverSocket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (serverSocket_ < 0 || !loop_.isReady()) {
        close();
        return false;
    }
    // Before any connection: each one takes the setting over from the listener.
    int off = 0;
    refusesDescriptors_ = setsockopt(serverSocket_, SOL_SOCKET, kPassRights, &off, sizeof off) == 0;
    if (bind(serverSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    serverAddress_ = socketPath;
    // Every user may connect; what he may ask is the handler's to decide.
    if (chmod(socketPath.c_str(), 0666) != 0 || listen(serverSocket_, SOMAXCONN) != 0) {
        close();
        return false;
    }
    return true;
}

void LocalRequestServer::serve() {
    loop_.run(
        serverSocket_, POLLIN, [this] { acceptOne(); }, [this] { return refused_.tend(); });
    close();
}

void LocalRequestServer::stopServer() {
    loop_.stop();
}

void LocalRequestServer::refuse(const Sender& sender, platform::FileDescriptor connection) {
    if (!refused_.dispose(sender.uid, sender.gid, connection))
        Work::closeElsewhere(work_, std::move(connection));
}

void LocalRequestServer::acceptOne() {
    platform::FileDescriptor connection(
        accept4(serverSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.isOpen()) {
        // The connection stays queued: the loop would only come straight back for it.
        if (errno == EMFILE || errno == ENFILE) {
            if (!std::exchange(tableFullLogged_, true)) {
                print(std::string("Cannot take connections: ") + strerror(errno) +
                      "; they wait until descriptors are free");
            }
            std::this_thread::sleep_for(kWaitForDescriptors);
        }
        return;
    }
    tableFullLogged_ = false;
    ucred peer{};
    socklen_t size = sizeof peer;
    // Without SO_PASSRIGHTS (kernels before 6.16) a connection may carry a stranger's
    // descriptors, whose last close could wait as long as he likes: a refused connection is
    // never read here (refuse()).
    if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        // Nobody's ids (the kernel's overflow ids) for a sender it does not name.
        refuse({0, 65534, 65534}, std::move(connection));
        return;
    }
    Sender sender{peer.pid, peer.uid, peer.gid};
    std::unique_lock guard(work_->lock);
    auto [user, fresh] = work_->users.try_emplace(sender.uid);
    auto& queue = user->second;
    if (queue.waiting.size() >= kMostWaiting) {
        bool logged = std::exchange(queue.refusalLogged, true);
        guard.unlock();
        if (!logged) {
            print("Refused requests from uid " + std::to_string(sender.uid) + ": " +
                  std::to_string(kMostWaiting) + " of that user's requests wait already");
        }
        refuse(sender, std::move(connection));
        return;
    }
    queue.waiting.push_back({sender, std::move(connection)});
    if (!fresh) return;
    try {
        std::thread([work = work_, uid = sender.uid] { work->runWorker(uid); }).detach();
        ++work_->workers;
    } catch (const std::system_error&) {
        connection = std::move(queue.waiting.back().connection);
        work_->users.erase(user);
        guard.unlock();
        refuse(sender, std::move(connection));
    }
}

void LocalRequestServer::close() {
    if (serverSocket_ >= 0) ::close(serverSocket_);
    serverSocket_ = -1;
    if (serverAddress_) unlink(serverAddress_->c_str());
    serverAddress_.reset();
}
