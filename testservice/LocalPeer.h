#pragma once

#include <sys/types.h>

#include <optional>

// Who is at the other end of a TCP connection on this machine. The service listens on
// loopback, which every local user reaches: it answers only its own user (and root, who may
// read its state folder anyway), so that nobody else can take a client certificate of a test
// account, whose password is no secret.
namespace LocalPeer {

// The user whose socket is the connection's other end, from the kernel's table of TCP
// sockets; none when it is not found there (not a loopback peer, or gone).
std::optional<uid_t> userOf(int connection);

// Whether the connection's other end is the service's own user, or root.
bool mayConnect(int connection);

}  // namespace LocalPeer
