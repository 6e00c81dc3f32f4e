#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "platform/FileDescriptor.h"

// Connections a server refuses unread, whose sender is a stranger. On kernels before Linux 6.16
// a connection may carry descriptors, and whoever installs or drops the last reference of one
// may wait as long as its sender likes (the flush of a file on his own FUSE mount, a socket
// that lingers on close). So nothing such a connection carries ever enters the server's own
// descriptor table, and the server drops none of it: each connection goes, unread, to a
// short-lived child of the sender's (a disposer) that empties and closes it, one descriptor at
// a time, and ends after kLifetime or is killed then. A child held up in a close holds only
// itself; it is reaped once it ends. A sender has at most kMostDisposers at a time; a
// connection refused while his are all held up waits in one of their queues, and is dropped
// with that child when it ends.
//
// One thread (the server's); tend() is called at least as often as it asks.
class RefusedConnections {
  public:
    static constexpr std::chrono::seconds kLifetime{3};
    static constexpr size_t kMostDisposers = 2;

    RefusedConnections() = default;
    ~RefusedConnections();  // kills the children left; they end by themselves
    RefusedConnections(const RefusedConnections&) = delete;
    RefusedConnections& operator=(const RefusedConnections&) = delete;

    // False when no child could take it: the connection is back in *connection then.
    bool dispose(uid_t sender, gid_t group, platform::FileDescriptor& connection);
    // Kills the children whose time is up and reaps those that ended; how long until it
    // should be called again (none while no child is left).
    std::optional<std::chrono::milliseconds> tend();

  private:
    struct Disposer {
        pid_t pid = -1;
        platform::FileDescriptor channel;  // connections are sent along it
        std::chrono::steady_clock::time_point ends;
        bool killed = false;
    };
    std::optional<Disposer> start(uid_t sender, gid_t group);

    std::map<uid_t, std::vector<Disposer>> disposers_;
};
