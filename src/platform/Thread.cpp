/*
 * Ties each thread to one Thread object through a thread-local slot. start() fills the slot before
 * the body runs, so current() inside the body returns the object that start() handed out; on other
 * threads current() fills it on demand. Both ways end in finish(), which closes the run loop and
 * wakes waiters.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/RunLoop.h"

namespace platform {

// The calling thread's Thread object. Its destructor runs as the thread ends, which is where
// threads not started by Thread::start() finish.
struct CurrentThreadSlot {
    std::shared_ptr<Thread> thread;
    ~CurrentThreadSlot() {
        // A thread from start() has already called finish() by now, so finish() must bear a second
        // call.
        if (thread) thread->finish();
    }
};

namespace {
thread_local CurrentThreadSlot tCurrent;
}  // namespace

Thread::Thread(Passkey, std::string name, std::shared_ptr<RunLoop> runLoop)
    : name_(std::move(name)), runLoop_(std::move(runLoop)) {}

std::shared_ptr<Thread> Thread::start(std::string name, std::function<void()> body) {
    auto thread = std::make_shared<Thread>(Passkey{}, std::move(name), RunLoop::create(0));
    try {
        std::thread([thread, body = std::move(body)]() mutable {
            // The loop was created before its thread existed, so it is bound here, ahead of the
            // body.
            thread->runLoop_->bindToCurrentThread();
            pthread_setname_np(pthread_self(), thread->name_.substr(0, 15).c_str());
            tCurrent.thread = thread;
            if (body) body();
            // What the body captured goes before anyone learns that the thread has finished.
            body = nullptr;
            thread->finish();
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be created: the caller still gets an object, already finished, so
        // waiting on it does not hang.
        thread->finish();
    }
    return thread;
}

std::shared_ptr<Thread> Thread::current() {
    if (!tCurrent.thread) {
        const bool isMain = isMainThread();
        // Linux thread names hold 15 bytes and a NUL.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        tCurrent.thread = std::make_shared<Thread>(
            Passkey{}, name, isMain ? RunLoop::mainLoop() : RunLoop::create(gettid()));
    }
    return tCurrent.thread;
}

bool Thread::isMainThread() {
    // On Linux the main thread's id equals the process id.
    return gettid() == getpid();
}

bool Thread::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool Thread::waitUntilFinished(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return finishedChanged_.wait_for(lock, limit, [this] { return finished_; });
}

void Thread::finish() {
    // Marked dead first, so whoever sees the thread finished also finds its loop closed.
    runLoop_->markDead();
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
}

}  // namespace platform
