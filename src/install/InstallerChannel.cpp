/*
 * Makes, adopts and uses one end of a packet socket pair. The window calls makePair() and keeps
 * the installer end; the engine calls connect() on the descriptor it inherited, and both then
 * exchange whole packets with send() and receive().
 */
#include "install/InstallerChannel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

bool isPacketSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        return false;
    }
    int domain = 0;
    length = sizeof domain;
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

}  // namespace

std::optional<InstallerChannel::Pair> InstallerChannel::makePair(std::string* error) {
    int ends[2];
    // SOCK_SEQPACKET keeps message borders, so one send is one receive. Both ends close on exec,
    // so the engine's end must be duplicated onto its standard input to survive the start.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        if (error != nullptr) *error = std::string("cannot make a socket pair: ") + strerror(errno);
        return std::nullopt;
    }
    return Pair{std::make_unique<InstallerChannel>(platform::FileDescriptor(ends[0])),
                platform::FileDescriptor(ends[1])};
}

std::unique_ptr<InstallerChannel> InstallerChannel::connect(const std::string& address,
                                                            const std::string& port) {
    // At most four digits, so std::stoi() cannot overflow or throw; "0" names standard input.
    if (address != kInheritedAddress || port.empty() || port.size() > 4 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return nullptr;
    }
    int inherited = std::stoi(port);
    if (!isPacketSocket(inherited)) return nullptr;
    // The copy gets a number of 3 or more, clear of the standard streams.
    int kept = fcntl(inherited, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return nullptr;
    // The inherited number goes to /dev/null, so a standard stream stays a harmless one.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        // dup2() leaves close-on-exec off on the new descriptor, so tools started later still find
        // the stream open.
        dup2(null, inherited);
        if (null != inherited) close(null);
    }
    return std::make_unique<InstallerChannel>(platform::FileDescriptor(kept));
}

bool InstallerChannel::send(const std::string& message) const {
    if (message.size() > kMaxMessage) return false;
    for (;;) {
        ssize_t sent = ::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent) == message.size();
        if (errno != EINTR) return false;
    }
}

std::optional<std::string> InstallerChannel::receive() const {
    char buffer[kMaxMessage + 1];
    for (;;) {
        ssize_t count = recv(socket_.get(), buffer, sizeof buffer, 0);
        if (count > 0) return std::string(buffer, static_cast<size_t>(count));
        // A count of 0 is the closed peer, and an empty packet would read the same; an interrupted
        // call is repeated.
        if (count == 0 || errno != EINTR) return std::nullopt;
    }
}
