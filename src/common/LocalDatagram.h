#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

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
    // Where an answer goes: the sender's end of a socket pair that came with the datagram,
    // when it is one (see receive()); empty otherwise.
    std::shared_ptr<platform::FileDescriptor> answerChannel;
};

// A close-on-exec datagram socket that receives its senders' credentials; -1 on failure.
int openSocket();

// Sends the bytes in one datagram to a socket path; with `answerChannel` (>= 0) that
// descriptor travels with it, for the receiver to answer on.
bool sendTo(int fd, const std::string& bytes, const std::string& socketPath,
            int answerChannel = -1);

// Receives one datagram into a buffer of `bufferSize` bytes; none when the receive failed.
// A descriptor that came with it is kept as its answer channel only when it is a connected
// datagram socket pair that the sending user made: a socket whose peer has no address, so it
// leads nowhere but back to the sender, and no path is ever looked up to answer. Any other
// descriptor is closed at once.
std::optional<Datagram> receive(int fd, size_t bufferSize);

}  // namespace LocalDatagram
