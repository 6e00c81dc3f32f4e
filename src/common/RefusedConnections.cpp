#include "common/RefusedConnections.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kChannel = 3;
// The kernel passes at most SCM_MAX_FD descriptors a message.
constexpr size_t kMostPerMessage = 253;
// Room for the connections that wait for a disposer held up in a close.
constexpr int kChannelRoom = 4 * 1024 * 1024;
// How often a killed child that has not ended yet is looked at again.
constexpr std::chrono::milliseconds kReapEvery{1000};

// The child's work, with system calls only (it is a copy of one thread of a threaded
// program). Whatever is queued on the connection, which takes no more, is received and
// closed at once, one message at a time, so that the table never fills; a socket among it
// gets an abortive close. With SO_PASSCRED every message, even an empty one, comes with the
// sender's credentials, which tells it from the end of the queue.
void empty(int connection) {
    shutdown(connection, SHUT_RDWR);
    int on = 1;
    if (setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
    for (;;) {
        char byte;
        iovec piece{&byte, 1};
        alignas(cmsghdr) char
            control[CMSG_SPACE(kMostPerMessage * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = recvmsg(connection, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 || message.msg_controllen == 0) return;
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
             part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                linger abortive{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                close(fd);
            }
        }
    }
}

// The child: takes the sender's ids (no groups, no rights of root's), then empties each
// connection sent along the channel until the server closes it or the time is up.
[[noreturn]] void runDisposer(uid_t sender, gid_t group,
                              std::chrono::steady_clock::time_point ends) {
    syscall(SYS_close_range, kChannel + 1, ~0U, 0);
    if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
        syscall(SYS_setresgid, group, group, group) != 0 ||
        syscall(SYS_setresuid, sender, sender, sender) != 0)
        _exit(125);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            ends - std::chrono::steady_clock::now());
        if (left.count() <= 0) _exit(0);
        pollfd wait{kChannel, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) _exit(0);
        char byte;
        iovec piece{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = recvmsg(kChannel, &message, MSG_CMSG_CLOEXEC);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) _exit(0);
        cmsghdr* part = CMSG_FIRSTHDR(&message);
        if (part == nullptr || part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS ||
            part->cmsg_len != CMSG_LEN(sizeof(int)))
            continue;
        int connection;
        std::memcpy(&connection, CMSG_DATA(part), sizeof connection);
        empty(connection);
        close(connection);
    }
}

// Sends the connection along the channel without waiting; false when the channel takes no
// more, or its child has ended.
bool handOver(int channel, int connection) {
    char byte = 0;
    iovec piece{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &connection, sizeof connection);
    ssize_t sent;
    do {
        sent = sendmsg(channel, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

}  // namespace

RefusedConnections::~RefusedConnections() {
    for (auto& [user, children] : disposers_) {
        for (auto& child : children) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, WNOHANG);
        }
    }
}

std::optional<RefusedConnections::Disposer> RefusedConnections::start(uid_t sender, gid_t group) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    Disposer child;
    child.channel.reset(ends[0]);
    platform::FileDescriptor theirs(ends[1]);
    int room = kChannelRoom;
    if (setsockopt(ends[0], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    child.ends = std::chrono::steady_clock::now() + kLifetime;
    std::fflush(nullptr);
    child.pid = fork();
    if (child.pid < 0) return std::nullopt;
    if (child.pid == 0) {
        if (ends[1] != kChannel && dup2(ends[1], kChannel) != kChannel) _exit(125);
        runDisposer(sender, group, child.ends);
    }
    return child;
}

bool RefusedConnections::dispose(uid_t sender, gid_t group, platform::FileDescriptor& connection) {
    auto& children = disposers_[sender];
    auto handedOver = [&connection](const Disposer& child) {
        if (!handOver(child.channel.get(), connection.get())) return false;
        connection.reset();  // the copy in the channel lives on
        return true;
    };
    // The newest child that still runs first; then a new one; then the queue of one held up.
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (!child->killed && handedOver(*child)) return true;
    }
    if (children.size() < kMostDisposers) {
        if (auto child = start(sender, group)) {
            children.push_back(std::move(*child));
            if (handedOver(children.back())) return true;
        }
    }
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (child->killed && handedOver(*child)) return true;
    }
    if (children.empty()) disposers_.erase(sender);
    return false;
}

std::optional<std::chrono::milliseconds> RefusedConnections::tend() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> next;
    auto callAgainIn = [&next](std::chrono::milliseconds wait) {
        next = std::min(next.value_or(wait), wait);
    };
    for (auto user = disposers_.begin(); user != disposers_.end();) {
        auto& children = user->second;
        std::erase_if(children, [&](Disposer& child) {
            if (!child.killed && now >= child.ends) {
                kill(child.pid, SIGKILL);
                child.killed = true;
            }
            pid_t ended = waitpid(child.pid, nullptr, WNOHANG);
            if (ended == child.pid || (ended < 0 && errno == ECHILD)) return true;
            if (child.killed) {
                callAgainIn(kReapEvery);
            } else {
                callAgainIn(
                    std::chrono::duration_cast<std::chrono::milliseconds>(child.ends - now) +
                    std::chrono::milliseconds(1));
            }
            return false;
        });
        user = children.empty() ? disposers_.erase(user) : std::next(user);
    }
    return next;
}
