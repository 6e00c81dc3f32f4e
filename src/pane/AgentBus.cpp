/*
 * Links the main thread to the agent through a bus client that lives on a thread of its own.
 * open() starts that thread, waits for the client to be made there and returns a bus only if there
 * is one. Events travel the other way: the listener wraps each in a task for the main queue, which
 * applies it to Shared. Calls go straight to the client from the caller's thread.
 */
#include "pane/AgentBus.h"

#include <unistd.h>

#include <future>

#include "connector/DaemonConnectionName.h"
#include "connector/IDaemonConnection.h"
#include "pane/MainQueue.h"
#include "platform/RunLoop.h"
#include "platform/SystemPaths.h"
#include "platform/Thread.h"
#include "platform/ipc/Client.h"

using platform::ipc::Client;
using platform::ipc::Reply;

// What the main thread keeps of the link; the bus thread reaches it only through the queue.
struct AgentBus::Shared {
    std::shared_ptr<AgentNotificationCenter> notifications =
        std::make_shared<AgentNotificationCenter>();
    std::function<void()> connectionDied;
};

namespace {

std::vector<std::string> portNamesOf(const std::string& userName) {
    std::vector<std::string> names;
    // Names are kept in seed order, from 0 up to but not including the maximum; a seed that yields
    // no name is left out.
    for (unsigned seed = 0; seed < daemonConnectionNameMaximalSeed(); ++seed)
        if (auto name = daemonConnectionNameAndSeed(userName, seed)) names.push_back(*name);
    return names;
}

}  // namespace

std::shared_ptr<AgentBus> AgentBus::open(MainQueue& mainQueue, Options options) {
    std::shared_ptr<AgentBus> bus(new AgentBus());
    bus->shared_ = std::make_shared<Shared>();
    // Queued events hold the link's state weakly: one that runs after the bus is gone finds
    // nothing and is dropped. While an event runs, the locked pointer keeps the state alive. The
    // queue itself is held by reference and must outlive the client.
    std::weak_ptr<Shared> weak = bus->shared_;
    auto onMain = [&mainQueue, weak](std::function<void(Shared&)> event) {
        mainQueue.perform([weak, event = std::move(event)] {
            if (auto shared = weak.lock()) event(*shared);
        });
    };
    Client::Listener listener;
    listener.notification = [onMain](const Client::Notification& heard) {
        onMain([notification = AgentNotificationCenter::Notification{
                    heard.name, heard.object, heard.userInfo}](Shared& shared) {
            shared.notifications->post(notification);
        });
    };
    listener.connectionDied = [onMain] {
        onMain([](Shared& shared) {
            if (shared.connectionDied) shared.connectionDied();
        });
    };

    std::string userName =
        options.userName.empty() ? platform::paths::currentUserName() : options.userName;
    std::promise<std::unique_ptr<Client>> made;
    auto client = made.get_future();
    // The client hears the bus on the run loop of the thread that makes it, which runs it
    // until the link goes and then ends it there.
    bus->thread_ = platform::Thread::start(
        "agent bus", [&made, names = portNamesOf(userName), listener, address = options.busAddress,
                      agentUser = options.agentUser] {
            auto created = Client::create(names, listener, address);
            // Noted before the move below empties `created`; it serves only to tell whether a
            // client was made.
            Client* kept = created.get();
            // Set before the client is handed over, so no connect() can happen without the
            // requested user check.
            if (created && agentUser) created->requireOwnerUser(*agentUser);
            made.set_value(std::move(created));
            if (kept == nullptr) return;
            auto& loop = platform::RunLoop::current();
            loop.addEmptySource(platform::RunLoop::kDefaultMode);
            auto self = platform::Thread::current();
            // The cancel flag is read between passes of the loop. The destructor sets it from a
            // task on this same loop, so the pass in progress ends the wait.
            while (!self->isCancelled())
                loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::hours(1));
        });
    bus->client_ = client.get();
    // Without a client the thread function has already returned or is about to, and the destructor
    // only waits for it.
    if (!bus->client_) return nullptr;
    return bus;
}

AgentBus::~AgentBus() {
    if (!thread_) return;
    if (client_) {
        // The client goes on its own thread, which ends after it.
        auto client = std::shared_ptr<Client>(std::move(client_));
        thread_->runLoop()->perform([client, thread = thread_]() mutable {
            client.reset();
            thread->cancel();
        });
        client.reset();
    }
    thread_->waitUntilFinished(std::chrono::minutes(1));
}

bool AgentBus::connect(std::chrono::milliseconds timeout) {
    // No null test is needed here or in the calls below, because open() never returns a bus
    // without a client.
    return client_->connect(timeout);
}

bool AgentBus::agentHoldsAName() const {
    return client_->anyNameHasOwner();
}

void AgentBus::disconnect() {
    client_->disconnect();
}

Reply AgentBus::call(const std::string& member, const std::vector<platform::Value>& arguments,
                     std::chrono::milliseconds timeout) {
    // The table supplies the argument signature. A member it does not list is answered here with
    // the D-Bus unknown-method error, and nothing is sent.
    auto wire = daemonConnectionMember(member);
    if (!wire) return Reply::failure("org.freedesktop.DBus.Error.UnknownMethod", member);
    return client_->call(member, std::string(wire->in), arguments, timeout);
}

const std::shared_ptr<AgentNotificationCenter>& AgentBus::notifications() const {
    return shared_->notifications;
}

void AgentBus::setConnectionDiedHandler(std::function<void()> handler) {
    // Set this on the main thread, where the queued event reads it without a lock. An empty
    // handler turns the report off.
    shared_->connectionDied = std::move(handler);
}
