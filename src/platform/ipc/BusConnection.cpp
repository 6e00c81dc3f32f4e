/*
 * Runs one D-Bus connection on a thread of its own, driven by that thread's run loop. Opening
 * starts the thread and blocks until the connection is made or has failed. Work is handed over as
 * closures, and after each one pump() dispatches what is pending and arms the socket source and
 * the timer again. Closing and losing the bus both end in finish(), which tears down once, however
 * often it is called. The state is shared between the handle, the thread and queued work, so it
 * outlives whichever of them goes first.
 */
#include "platform/ipc/BusConnection.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>

#include "platform/FdSource.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

namespace platform::ipc {

// The source and timer callbacks hold this weakly: the state owns both, so a strong reference
// would form a cycle and keep it alive.
struct BusConnection::State {
    std::shared_ptr<Thread> thread;  // set once, before any other thread sees the state

    std::mutex mutex;
    std::function<void()> teardown;  // guarded by mutex
    std::function<void()> lost;      // guarded by mutex

    // Only on the bus thread.
    std::unique_ptr<sdbus::IConnection> connection;
    std::shared_ptr<FdSource> source;
    std::shared_ptr<Timer> timer;
    bool dispatching = false;
    // Written on the bus thread but also read by callers on other threads, hence atomic.
    std::atomic<bool> closed{false};

    // Hands everything the bus has for us to its handlers, then waits for what it asks for
    // next: readiness of its socket, and its next time-out.
    void pump(const std::shared_ptr<State>& self) {
        // A handler that runs work inline is inside the dispatch below already; the bus must
        // not be entered twice.
        if (dispatching || closed) return;
        dispatching = true;
        try {
            // Drains everything before asking for the poll data, because handling a message can
            // change the events and the time-out the bus wants next.
            while (connection->processPendingRequest()) {
            }
            auto poll = connection->getEventLoopPollData();
            unsigned events = 0;
            if (poll.events & POLLIN) events |= FdSource::kReadable;
            if (poll.events & POLLOUT) events |= FdSource::kWritable;
            source->setEvents(events);
            // The earlier time-out no longer applies once requests were processed. When the bus
            // asks for none, the timer stays empty and only the socket wakes the loop.
            if (timer) timer->invalidate();
            timer.reset();
            if (auto wait = poll.getRelativeTimeout()) {
                std::weak_ptr<State> weak = self;
                timer = Timer::scheduleOnce(RunLoop::current(), *wait, [weak](Timer&) {
                    if (auto state = weak.lock()) state->pump(state);
                });
            }
            dispatching = false;
        } catch (const sdbus::Error&) {
            // Any bus error that gets this far counts as a lost connection, so finish() also runs
            // the lost handler.
            dispatching = false;
            finish(true);
        }
    }

    void finish(bool wasLost) {
        // The first caller wins; a later one, such as the final call in the thread body, returns
        // here without running a handler twice.
        if (closed.exchange(true)) return;
        std::function<void()> onTeardown, onLost;
        {
            // The handlers are moved out under the lock but run after it is released, so one that
            // calls setHandlers() does not deadlock.
            std::lock_guard lock(mutex);
            onTeardown = std::move(teardown);
            onLost = std::move(lost);
        }
        // The order matters: the handlers run while the connection still exists, so that they can
        // release what was made on it. The source goes before the connection whose descriptor it
        // watches.
        if (wasLost && onLost) onLost();
        if (onTeardown) onTeardown();
        if (timer) timer->invalidate();
        timer.reset();
        if (source) source->remove();
        source.reset();
        connection.reset();
    }
};

std::shared_ptr<BusConnection> BusConnection::open(const std::string& threadName,
                                                   const std::string& address) {
    return open(threadName, [address] {
        return address.empty() ? sdbus::createSessionBusConnection()
                               : sdbus::createSessionBusConnectionWithAddress(address);
    });
}

std::shared_ptr<BusConnection> BusConnection::open(const std::string& threadName, Connect connect) {
    auto state = std::make_shared<State>();
    // Shared with the thread's closure, so the promise lives until both sides are done with it.
    auto ready = std::make_shared<std::promise<bool>>();
    auto opened = ready->get_future();
    state->thread = Thread::start(threadName, [state, connect = std::move(connect), ready] {
        try {
            state->connection = connect();
        } catch (const sdbus::Error&) {
            state->closed = true;
            ready->set_value(false);
            return;
        }
        RunLoop& loop = RunLoop::current();
        std::weak_ptr<State> weak = state;
        state->source = FdSource::add(loop, state->connection->getEventLoopPollData().fd,
                                      FdSource::kReadable, [weak](int, unsigned) {
                                          if (auto self = weak.lock()) self->pump(self);
                                      });
        // The first pump arms the source and the timer before the loop waits. If it fails it sets
        // closed, so open() reports failure instead of returning a dead connection.
        state->pump(state);
        ready->set_value(!state->closed);
        while (!state->closed) loop.runMode(RunLoop::kDefaultMode, std::chrono::hours(1));
        // A close queued behind other work, or a loss, has torn down already; this covers a
        // run loop that ended for another reason.
        state->finish(false);
    });
    if (!opened.get()) return nullptr;
    return std::make_shared<BusConnection>(Passkey(), std::move(state));
}

BusConnection::BusConnection(Passkey, std::shared_ptr<State> state) : state_(std::move(state)) {}

BusConnection::~BusConnection() {
    close();
}

bool BusConnection::perform(Work work) {
    if (state_->closed) return false;
    return state_->thread->runLoop()->perform([state = state_, work = std::move(work)] {
        // The connection may have gone between queueing and running. The work is then dropped
        // although perform() returned true, so true means queued, not done.
        if (state->closed) return;
        try {
            work(*state->connection);
        } catch (const std::exception&) {
            // Work catches what it expects; nothing may escape into the run loop.
        }
        // Work may have sent messages or started calls, which changes what the bus waits for.
        state->pump(state);
    });
}

// Capturing by reference is sound because the caller blocks until the closure has run. Work that
// throws still counts as run, so a caller that needs the outcome must record it itself, as the
// last step of its work.
bool BusConnection::performAndWait(Work work) {
    if (state_->closed) return false;
    bool ran = false;
    bool performed = state_->thread->runLoop()->performAndWait([&] {
        if (state_->closed) return;
        try {
            work(*state_->connection);
        } catch (const std::exception&) {
        }
        ran = true;
        state_->pump(state_);
    });
    return performed && ran;
}

bool BusConnection::isBusThread() const {
    return state_->thread->runLoop()->isCurrent();
}

// Handlers set after finish() has taken the earlier ones are stored but not run.
void BusConnection::setHandlers(std::function<void()> teardown, std::function<void()> lost) {
    std::lock_guard lock(state_->mutex);
    state_->teardown = std::move(teardown);
    state_->lost = std::move(lost);
}

// May be called again, as the destructor does after an explicit close: the second finish() does
// nothing.
void BusConnection::close() {
    auto loop = state_->thread->runLoop();
    // On the bus thread this may be inside a handler that the bus is dispatching: the
    // connection goes once that has returned.
    loop->perform([state = state_] { state->finish(false); });
    if (isBusThread()) return;
    // The hour is no deadline; when it passes, the wait starts again.
    while (!state_->thread->waitUntilFinished(std::chrono::hours(1))) {
    }
}

std::optional<std::vector<std::string>> BusConnection::ownedNames(sdbus::IConnection& connection) {
    try {
        auto proxy =
            sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto call = proxy->createMethodCall("org.freedesktop.DBus", "ListNames");
        auto reply = call.send(0);
        std::vector<std::string> names;
        reply >> names;
        return names;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> BusConnection::nameOwner(sdbus::IConnection& connection,
                                                    const std::string& busName) {
    try {
        auto proxy =
            sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto call = proxy->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
        call << busName;
        auto reply = call.send(0);
        std::string owner;
        reply >> owner;
        return owner;
    } catch (const sdbus::Error& error) {
        // Having no owner is a real answer, so it gives an empty string; other errors mean the
        // question stayed unanswered.
        if (error.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") return std::string();
        return std::nullopt;
    }
}

}  // namespace platform::ipc
