#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

// The loop of a server's socket: run() waits on the calling thread until the socket shows one
// of the given poll events and takes the step, again and again, until stop() (from any thread,
// also before run() or from a step) ends it at once. A loop that has other work in hand runs
// `tend` after each wait, and waits no longer than the time it gives (none: as long as it takes).
class SocketServeLoop {
  public:
    SocketServeLoop();
    ~SocketServeLoop();
    SocketServeLoop(const SocketServeLoop&) = delete;
    SocketServeLoop& operator=(const SocketServeLoop&) = delete;

    // False when the loop has no way to be woken (no event descriptor could be made).
    bool isReady() const { return wakeUp_ >= 0; }

    using Tend = std::function<std::optional<std::chrono::milliseconds>()>;
    void run(int socket, short events, const std::function<void()>& step,
             const Tend& tend = nullptr);
    void stop();

  private:
    int wakeUp_ = -1;
    std::atomic<bool> running_{false};
};
