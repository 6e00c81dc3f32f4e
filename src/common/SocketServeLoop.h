#pragma once

#include <poll.h>

#include <atomic>
#include <functional>

// The loop of a server's socket: run() waits on the calling thread until the socket shows one
// of the given poll events and takes the step, again and again, until stop() (from any thread,
// also before run() or from a step) ends it at once.
class SocketServeLoop {
  public:
    SocketServeLoop();
    ~SocketServeLoop();
    SocketServeLoop(const SocketServeLoop&) = delete;
    SocketServeLoop& operator=(const SocketServeLoop&) = delete;

    // False when the loop has no way to be woken (no event descriptor could be made).
    bool isReady() const { return wakeUp_ >= 0; }

    void run(int socket, short events, const std::function<void()>& step);
    void stop();

  private:
    int wakeUp_ = -1;
    std::atomic<bool> running_{false};
};
