/*
 * Waits in poll() on the served socket and an event descriptor together, so that stop() can end a
 * wait from another thread. stop() clears the flag and also adds to the event counter, which wakes
 * a thread already asleep in poll(). The counter is not read back, so a loop once stopped ends at
 * its first wait if run again.
 */
#include "common/SocketServeLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

SocketServeLoop::SocketServeLoop() : wakeUp_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketServeLoop::~SocketServeLoop() {
    if (wakeUp_ >= 0) ::close(wakeUp_);
}

void SocketServeLoop::run(int socket, short events, const std::function<void()>& step,
                          const Tend& tend) {
    running_ = true;
    std::optional<std::chrono::milliseconds> wait;
    while (running_) {
        pollfd waits[2] = {{socket, POLLIN, 0}, {wakeUp_, POLLIN, 0}};
        // With no time from `tend` the timeout is -1, which waits without limit.
        const int ready = poll(waits, 2, wait ? static_cast<int>(wait->count()) : -1);
        if (ready < 0 && errno != EINTR) break;
        // A stop() before run() left the event counted, so the first wait ends at once.
        if (!running_ || (ready > 0 && (waits[1].revents & POLLIN) != 0)) break;
        if (ready > 0 && (waits[0].revents & events) != 0) step();
        if (tend) wait = tend();
    }
    running_ = false;
}

void SocketServeLoop::stop() {
    running_ = false;
    if (wakeUp_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeUp_, &one, sizeof one);
    }
}
