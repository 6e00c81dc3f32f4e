/*
 * Opens Unix datagram sockets, sends a datagram to a path and receives one along with its sender's
 * credentials. The descriptor belongs to the caller, and calls interrupted by a signal are
 * repeated.
 */
#include "common/LocalDatagram.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace LocalDatagram {

int openSocket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // The kernel attaches credentials only to sockets with this option; without it `receive` would
    // find none.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendTo(int fd, const std::string& bytes, const std::string& socketPath) {
    sockaddr_un address{};
    // The path must leave room for a closing zero in sun_path, and a zero inside it would change
    // the name: a leading one means an abstract address.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    ssize_t sent;
    do {
        sent = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> receive(int fd, size_t bufferSize) {
    std::vector<char> buffer(bufferSize, 0);
    iovec piece{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        // MSG_TRUNC makes the call return the datagram's real length: 5000 bytes sent to a
        // 4096-byte buffer give `length` 5000 and 4096 bytes of text.
        length = recvmsg(fd, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    // Only a negative result is a failure; 0 is an empty datagram and is returned as one.
    if (length < 0) return std::nullopt;

    Datagram datagram;
    datagram.length = static_cast<size_t>(length);
    datagram.bytes.assign(buffer.data(), std::min(datagram.length, buffer.size()));
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS &&
            part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            // Copied out because the control data need not be aligned for a ucred.
            std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
            datagram.credentials = Credentials{credentials.pid, credentials.uid, credentials.gid};
        }
    }
    return datagram;
}

}  // namespace LocalDatagram
