#include "common/UDPClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/UDPServer.h"
#include "platform/FileDescriptor.h"

namespace {

bool sendable(const std::string& message) {
    return message.size() < UDPServer::kBufferSize;
}

}  // namespace

bool UDPClient::sendMessage(const std::optional<std::string>& message) const {
    if (!message || !serverAddress_ || !sendable(*message)) return false;
    platform::FileDescriptor socket(LocalDatagram::openSocket());
    return socket.get() >= 0 && LocalDatagram::sendTo(socket.get(), *message, *serverAddress_);
}

std::optional<std::string> UDPClient::sendMessageAndWaitForAnswer(const std::string& message,
                                                                  std::chrono::milliseconds timeout,
                                                                  uid_t answeringUser) const {
    if (!serverAddress_ || !sendable(message)) return std::nullopt;
    // The answer comes back on a socket pair whose other end travels with the request: nobody
    // but the holder of that end can send to ours, and no address is looked up on the way.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    platform::FileDescriptor socket(pair[0]), theirs(pair[1]);
    int on = 1;
    platform::FileDescriptor sender(LocalDatagram::openSocket());
    if (setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        sender.get() < 0 ||
        !LocalDatagram::sendTo(sender.get(), message, *serverAddress_, theirs.get())) {
        return std::nullopt;
    }
    theirs.reset();
    // The credentials still tell the receiver's user.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{socket.get(), POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        auto datagram = LocalDatagram::receive(socket.get(), UDPServer::kBufferSize);
        if (!datagram) return std::nullopt;
        if (datagram->credentials && datagram->credentials->uid == answeringUser &&
            datagram->length < UDPServer::kBufferSize) {
            return datagram->bytes;
        }
    }
}
