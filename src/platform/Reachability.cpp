/*
 * Binds a route netlink socket, has the run loop watch it, and takes each batch of messages as a
 * reason to look again, without reading what they say. The check blocks on name resolution, so it
 * runs on a detached thread and posts its flags back to the loop, where checked() compares them
 * with the last ones and calls the callback. The mutex guards what other threads may set
 * (callback, loop, mode, descriptor), while the progress of a check is kept in fields that the
 * loop's thread alone touches.
 */
#include "platform/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/FdSource.h"

namespace platform {

namespace {

// Whether the system would send a datagram to the address: connecting a UDP socket picks a
// route without sending anything.
bool hasRoute(const sockaddr* address, socklen_t length) {
    // Made in the address's own family, so an address of a family the system does not support
    // counts as having no route.
    int fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool routed = connect(fd, address, length) == 0;
    close(fd);
    return routed;
}

}  // namespace

std::shared_ptr<Reachability> Reachability::createWithName(
    const std::string& hostName, const std::optional<std::string>& connectTo) {
    if (hostName.empty()) return nullptr;
    return std::make_shared<Reachability>(Passkey{}, hostName, connectTo);
}

Reachability::Reachability(Passkey, std::string hostName, std::optional<std::string> connectTo)
    : hostName_(std::move(hostName)), connectTo_(std::move(connectTo)) {}

Reachability::~Reachability() {
    unscheduleFromRunLoop();
}

void Reachability::setCallback(Callback callback) {
    std::lock_guard<std::mutex> guard(lock_);
    callback_ = std::move(callback);
}

bool Reachability::scheduleWithRunLoop(RunLoop& loop, std::string_view mode) {
    std::lock_guard<std::mutex> guard(lock_);
    if (loop_) return false;
    netlink_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(netlink_);
        netlink_ = -1;
        return false;
    }
    loop_ = loop.shared_from_this();
    mode_ = mode;
    // A strong pointer would form a ring: this object holds the source, whose callback would hold
    // this object.
    std::weak_ptr<Reachability> weak = weak_from_this();
    source_ = FdSource::add(
        loop, netlink_, FdSource::kReadable,
        [weak](int fd, unsigned) {
            char buffer[8192];
            // Emptied before the check, so a burst of messages asks for one check and the
            // descriptor does not stay readable.
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            if (auto self = weak.lock()) self->startCheck();
        },
        mode);
    // The first check also starts from the loop, because the caller may be on another thread and
    // startCheck() uses fields without a lock.
    loop.perform(
        [weak] {
            if (auto self = weak.lock()) self->startCheck();
        },
        mode);
    return true;
}

void Reachability::unscheduleFromRunLoop() {
    std::lock_guard<std::mutex> guard(lock_);
    // Removed before the close, so the loop does not go on watching a number that the system may
    // give to a new descriptor.
    if (source_) source_->remove();
    source_.reset();
    if (netlink_ >= 0) close(netlink_);
    netlink_ = -1;
    loop_.reset();
}

void Reachability::startCheck() {
    // One check at a time; changes seen meanwhile ask for one more.
    if (checking_) {
        checkAgain_ = true;
        return;
    }
    std::shared_ptr<RunLoop> loop;
    std::string mode;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!loop_) return;
        loop = loop_;
        mode = mode_;
    }
    // Set only once a loop is known: after the early return above nothing would clear it.
    checking_ = true;
    std::weak_ptr<Reachability> weak = weak_from_this();
    std::thread([weak, loop, mode, host = hostName_, connectTo = connectTo_] {
        std::uint32_t flags = check(host, connectTo);
        loop->perform(
            [weak, flags] {
                if (auto self = weak.lock()) self->checked(flags);
            },
            mode);
    }).detach();
}

void Reachability::checked(std::uint32_t flags) {
    checking_ = false;
    Callback callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Unscheduled while the check ran: its result is dropped.
        if (!loop_) return;
        // Copied here and called without the lock, so the callback may itself call setCallback()
        // or unscheduleFromRunLoop().
        if (!lastFlags_ || *lastFlags_ != flags) callback = callback_;
    }
    lastFlags_ = flags;
    if (callback) callback(*this, flags);
    // Three changes during one check lead to one further check, not three.
    if (checkAgain_) {
        checkAgain_ = false;
        startCheck();
    }
}

std::uint32_t Reachability::check(const std::string& hostName,
                                  const std::optional<std::string>& connectTo) {
    std::string name = hostName;
    if (connectTo) {
        // "[::1]:8443" is cut at its last colon to "[::1]", then loses the brackets and becomes
        // "::1".
        size_t colon = connectTo->rfind(':');
        name = colon == std::string::npos ? *connectTo : connectTo->substr(0, colon);
        if (name.size() > 1 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(name.c_str(), "443", &hints, &addresses) != 0) return 0;
    bool reachable = false;
    for (addrinfo* a = addresses; a && !reachable; a = a->ai_next)
        reachable = hasRoute(a->ai_addr, a->ai_addrlen);
    freeaddrinfo(addresses);
    return reachable ? kReachable : 0;
}

}  // namespace platform
