#include "common/LocalDatagram.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace LocalDatagram {

namespace {

bool sendRaw(int fd, const std::string& bytes, const sockaddr* address, socklen_t length,
             int channel) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(address);
    message.msg_namelen = length;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (channel >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* part = CMSG_FIRSTHDR(&message);
        part->cmsg_level = SOL_SOCKET;
        part->cmsg_type = SCM_RIGHTS;
        part->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(part), &channel, sizeof channel);
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

// Whether a descriptor that came with a datagram of `sender` is an end of a datagram socket
// pair that the sender's user made. A socket connected to a named socket (another program's,
// root's perhaps) is not: answering on it would speak to that program with our credentials.
bool isAnswerChannel(int fd, const Credentials& sender) {
    struct stat info {};
    int type = 0, domain = 0;
    socklen_t size = sizeof type;
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_DGRAM) {
        return false;
    }
    size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return false;
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peerLength != sizeof(sa_family_t)) {
        return false;
    }
    ucred maker{};
    size = sizeof maker;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &maker, &size) == 0 && maker.uid == sender.uid;
}

}  // namespace

int openSocket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendTo(int fd, const std::string& bytes, const std::string& socketPath, int answerChannel) {
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    return sendRaw(fd, bytes, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size()),
                   answerChannel);
}

std::optional<Datagram> receive(int fd, size_t bufferSize) {
    std::vector<char> buffer(bufferSize, 0);
    iovec piece{buffer.data(), buffer.size()};
    // Room for the credentials and one descriptor; the kernel drops any further descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    msghdr message{};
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
    std::vector<platform::FileDescriptor> descriptors;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET) continue;
        if (part->cmsg_type == SCM_CREDENTIALS && part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
            datagram.credentials = Credentials{credentials.pid, credentials.uid, credentials.gid};
        } else if (part->cmsg_type == SCM_RIGHTS && part->cmsg_len >= CMSG_LEN(0)) {
            size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(part) + i * sizeof(int), sizeof received);
                descriptors.emplace_back(received);
            }
        }
    }
    if (descriptors.size() == 1 && datagram.credentials &&
        isAnswerChannel(descriptors.front().get(), *datagram.credentials)) {
        datagram.answerChannel =
            std::make_shared<platform::FileDescriptor>(std::move(descriptors.front()));
    }
    return datagram;
}

}  // namespace LocalDatagram
