#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The socket work that the local message server and client share: Unix-domain datagram
// sockets that carry their sender's credentials. Stateless; any thread.
namespace LocalDatagram {

// Who sent a datagram, as the kernel tells it.
struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct Datagram {
    std::string bytes;  // at most the buffer's size
    size_t length = 0;  // the datagram's real length, which may exceed the buffer
    std::optional<Credentials> credentials;
};

// A close-on-exec datagram socket that receives its senders' credentials; -1 on failure.
int openSocket();

// Sends the bytes in one datagram to a socket path.
bool sendTo(int fd, const std::string& bytes, const std::string& socketPath);

// Receives one datagram into a buffer of `bufferSize` bytes; none when the receive failed.
// There is room for the credentials only: a descriptor sent along is dropped by the kernel,
// never installed (closing one could wait for whoever holds its other end).
std::optional<Datagram> receive(int fd, size_t bufferSize);

}  // namespace LocalDatagram
