#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class RunLoop;

// A thread with its run loop and a cancellation flag. Thread::start() runs a body on a new,
// detached thread; the Thread object lives as long as anyone holds it (the running thread holds
// it too). Thread::current() answers for every thread, also for those not started here (the main
// thread, std::thread), making their Thread object on first use.
//
// The run loop exists from the start, so performs can be queued on a thread before its body
// runs; they run once the body runs the loop. When the thread ends (its body has returned and
// the body's captures are released) its run loop is marked dead and the thread finished.
// cancel() only sets the flag: the body decides when to look at it.
class Thread {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // `name` becomes the system's thread name (its first 15 bytes).
    static std::shared_ptr<Thread> start(std::string name, std::function<void()> body);
    static std::shared_ptr<Thread> current();
    static bool isMainThread();

    Thread(Passkey, std::string name, std::shared_ptr<RunLoop> runLoop);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    const std::string& name() const { return name_; }
    const std::shared_ptr<RunLoop>& runLoop() const { return runLoop_; }

    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

    bool isFinished() const;
    // Blocks until the thread has finished or `limit` (finite) has passed; true when finished.
    // Never call it on the thread itself.
    bool waitUntilFinished(std::chrono::steady_clock::duration limit) const;

  private:
    friend struct CurrentThreadSlot;
    void finish();

    const std::string name_;
    const std::shared_ptr<RunLoop> runLoop_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable finishedChanged_;
    bool finished_ = false;
};

}  // namespace platform
