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

namespace {

bool sendRaw(int fd, const std::string& bytes, const sockaddr* address, socklen_t length) {
    ssize_t sent;
    do {
        sent = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, address, length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

}  // namespace

int openSocket(bool autobind) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    bool ready = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    if (ready && autobind) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ready = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)) == 0;
    }
    if (!ready) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendTo(int fd, const std::string& bytes, const std::string& socketPath) {
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    return sendRaw(fd, bytes, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size()));
}

bool sendToAddress(int fd, const std::string& bytes, const std::string& rawAddress) {
    if (rawAddress.size() <= sizeof(sa_family_t) || rawAddress.size() > sizeof(sockaddr_un)) {
        return false;
    }
    sockaddr_un address{};
    std::memcpy(&address, rawAddress.data(), rawAddress.size());
    return sendRaw(fd, bytes, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(rawAddress.size()));
}

std::optional<Datagram> receive(int fd, size_t bufferSize) {
    std::vector<char> buffer(bufferSize, 0);
    iovec piece{buffer.data(), buffer.size()};
    sockaddr_un from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        length = recvmsg(fd, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return std::nullopt;

    Datagram datagram;
    datagram.length = static_cast<size_t>(length);
    datagram.bytes.assign(buffer.data(), std::min(datagram.length, buffer.size()));
    if (message.msg_namelen > sizeof(sa_family_t)) {
        datagram.address.assign(reinterpret_cast<const char*>(&from), message.msg_namelen);
    }
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS &&
            part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
            datagram.credentials = Credentials{credentials.pid, credentials.uid, credentials.gid};
        }
    }
    return datagram;
}

}  // namespace LocalDatagram
