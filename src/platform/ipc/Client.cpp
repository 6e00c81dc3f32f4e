/*
 * Finds a server under one of several bus names, calls its methods and passes its notifications
 * and its coming and going to a listener. Creation subscribes to owner changes and notifications
 * and records the present owners; connecting then picks a server and checks it. Bus objects are
 * touched on the bus thread alone, while listener events are handed to the run loop that was
 * current at creation. The shared core joins the two sides: callbacks from the bus hold it weakly,
 * and queued events hold it until they have run.
 */
#include "platform/ipc/Client.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/RunLoop.h"
#include "platform/ipc/BusConnection.h"
#include "platform/ipc/BusName.h"
#include "platform/ipc/ValueCoding.h"

namespace platform::ipc {

namespace {

// A bus time limit; zero would mean the bus's own default.
std::uint64_t microseconds(std::chrono::milliseconds timeout) {
    // At least one microsecond, so a zero or negative limit does not turn into the default; 250 ms
    // gives 250000.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(), 1));
}

}  // namespace

// Shared so that an event still queued on the delivery loop can outlive the Client. The candidates
// and the listener are set before the first match is added and do not change afterwards, so they
// are read without a lock.
struct Client::Core : std::enable_shared_from_this<Core> {
    struct Candidate {
        std::string portName;
        std::string busName;
    };

    std::vector<Candidate> candidates;
    Listener listener;
    std::weak_ptr<RunLoop> delivery;
    // Cleared when the Client is destroyed; events already queued then do nothing.
    std::atomic<bool> alive{true};
    // Atomic because requireOwnerUser() writes it on the caller's thread while connect() reads it
    // on the bus thread. It starts as the user this process runs as.
    std::atomic<uid_t> ownerUser{geteuid()};

    mutable std::mutex mutex;
    // Written on the bus thread but read by connectedName() on any thread, hence the mutex.
    std::optional<Candidate> connected;  // guarded by mutex

    // Only on the bus thread.
    std::map<std::string, std::string, std::less<>> owners;  // bus name → unique name
    // Each slot keeps one match rule alive; clearing the vector removes the rules and must happen
    // before the connection goes.
    std::vector<sdbus::Slot> matches;
    std::unique_ptr<sdbus::IProxy> server;
    // The unique name that was checked when connecting, not the well-known name it was found
    // under.
    std::string serverOwner;

    // If the delivery loop no longer exists the event is dropped.
    void deliver(std::function<void(const Listener&)> event) {
        auto loop = delivery.lock();
        if (!loop) return;
        loop->perform([self = shared_from_this(), event = std::move(event)] {
            if (self->alive) event(self->listener);
        });
    }

    // Messages carry the sender's unique name, so it has to be traced back through the owners. A
    // program that owns several candidates is reported under the first. The pointer stays valid
    // because the candidates do not change after creation.
    const Candidate* candidateOwnedBy(const std::string& uniqueName) const {
        for (const Candidate& candidate : candidates) {
            auto owner = owners.find(candidate.busName);
            if (owner != owners.end() && owner->second == uniqueName) return &candidate;
        }
        return nullptr;
    }

    // Forgets the connection; true when there was one.
    bool dropConnection() {
        server.reset();
        serverOwner.clear();
        // Only the optional needs the lock; the proxy and its owner belong to the bus thread.
        std::lock_guard lock(mutex);
        bool was = connected.has_value();
        connected.reset();
        return was;
    }

    // Keeps the owners current and turns the change into listener events. An empty new owner means
    // that the name was given up.
    void ownerChanged(sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        try {
            message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
            return;
        }
        const Candidate* candidate = nullptr;
        for (const Candidate& each : candidates) {
            if (each.busName == name) candidate = &each;
        }
        if (candidate == nullptr) return;
        if (newOwner.empty()) {
            owners.erase(name);
        } else {
            owners[name] = newOwner;
        }
        // A server may own more than one candidate name, so the connection ends only if the name
        // it was made under leaves the checked owner. If that name passes from ":1.5" to ":1.9",
        // the listener gets connectionDied first and nameAppeared after it, and may connect anew.
        if (server && oldOwner == serverOwner && newOwner != serverOwner) {
            std::string connectedBusName;
            {
                // The name is copied and the lock released before dropConnection(), which takes
                // the same mutex.
                std::lock_guard lock(mutex);
                if (connected) connectedBusName = connected->busName;
            }
            if (connectedBusName == name && dropConnection()) {
                deliver([](const Listener& heard) {
                    if (heard.connectionDied) heard.connectionDied();
                });
            }
        }
        if (!newOwner.empty()) {
            deliver([portName = candidate->portName](const Listener& heard) {
                if (heard.nameAppeared) heard.nameAppeared(portName);
            });
        }
    }

    void notificationReceived(sdbus::Message& message) {
        // The match rule for notifications names no sender, so other programs' signals arrive here
        // too; those from a program that owns no candidate name are dropped. The sender need not
        // be the connected server.
        const Candidate* sender = candidateOwnedBy(message.getSender());
        if (sender == nullptr) return;
        auto arguments = readValues(message);
        // The body must be exactly one text and one dictionary; any other shape is ignored without
        // an event.
        if (!arguments || arguments->size() != 2 || !(*arguments)[0].isText() ||
            !(*arguments)[1].isDictionary()) {
            return;
        }
        Notification notification{sender->portName, message.getMemberName(),
                                  *(*arguments)[0].asText(), *(*arguments)[1].asDictionary()};
        deliver([notification = std::move(notification)](const Listener& heard) {
            if (heard.notification) heard.notification(notification);
        });
    }

    // Whether the program `owner` runs as `user`, as the bus knows it.
    static bool runsAs(sdbus::IConnection& connection, const std::string& owner, uid_t user) {
        try {
            auto bus =
                sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            auto call = bus->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixUser");
            call << owner;
            auto reply = call.send(0);
            std::uint32_t uid = 0;
            reply >> uid;
            return uid == user;
        } catch (const sdbus::Error&) {
            return false;
        }
    }

    // Whether the program `owner` has our object with our interface.
    static bool serves(sdbus::IConnection& connection, const std::string& owner,
                       std::chrono::milliseconds timeout) {
        try {
            auto proxy = sdbus::createProxy(connection, owner, std::string(kObjectPath));
            auto call =
                proxy->createMethodCall("org.freedesktop.DBus.Introspectable", "Introspect");
            auto reply = call.send(microseconds(timeout));
            std::string description;
            reply >> description;
            // Searches the introspection text for the opening tag with exactly this spelling
            // instead of parsing the XML. An error or a time-out counts as not serving.
            return description.find("<interface name=\"" + std::string(kInterfaceName) + "\">") !=
                   std::string::npos;
        } catch (const sdbus::Error&) {
            return false;
        }
    }
};

// Returns null when the bus cannot be reached or the subscriptions cannot be set up. No server has
// to be running yet. Call it on the thread whose run loop is to receive the events.
std::unique_ptr<Client> Client::create(const std::vector<std::string>& portNames, Listener listener,
                                       const std::string& busAddress) {
    auto core = std::make_shared<Core>();
    for (const std::string& portName : portNames) {
        // A port name without a bus name can never be registered: nothing to look for.
        if (auto busName = busNameForPortName(portName))
            core->candidates.push_back({portName, *busName});
    }
    core->listener = std::move(listener);
    core->delivery = RunLoop::current().shared_from_this();
    auto bus = BusConnection::open("ipc client", busAddress);
    if (!bus) return nullptr;
    // The core owns the match slots whose callbacks use this; a strong reference there would be a
    // cycle.
    std::weak_ptr<Core> weak = core;
    bus->setHandlers(
        [weak] {
            // The proxy and the slots were made on the connection, so they are released here,
            // while it still exists.
            if (auto self = weak.lock()) {
                self->dropConnection();
                self->matches.clear();
            }
        },
        [weak] {
            // On a loss this runs before the teardown handler, which then finds nothing left to
            // drop, so connectionDied is sent once. An ordinary close runs the teardown alone and
            // sends no event.
            auto self = weak.lock();
            if (self && self->dropConnection()) {
                self->deliver([](const Listener& heard) {
                    if (heard.connectionDied) heard.connectionDied();
                });
            }
        });
    bool following = false;
    bus->performAndWait([&](sdbus::IConnection& connection) {
        try {
            // The rules first, then the current owners: a change in between is not missed.
            for (const auto& candidate : core->candidates) {
                core->matches.push_back(connection.addMatch(
                    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                        candidate.busName + "'",
                    [weak](sdbus::Message& message) {
                        if (auto self = weak.lock()) self->ownerChanged(message);
                    }));
            }
            core->matches.push_back(
                connection.addMatch("type='signal',path='" + std::string(kObjectPath) +
                                        "',interface='" + std::string(kInterfaceName) + "'",
                                    [weak](sdbus::Message& message) {
                                        if (auto self = weak.lock())
                                            self->notificationReceived(message);
                                    }));
            for (const auto& candidate : core->candidates) {
                auto owner = BusConnection::nameOwner(connection, candidate.busName);
                if (owner && !owner->empty()) core->owners[candidate.busName] = *owner;
            }
            // Set as the last step, so it stays false if a step above throws or the work never
            // runs.
            following = true;
        } catch (const sdbus::Error&) {
        }
    });
    if (!following) return nullptr;
    return std::make_unique<Client>(Passkey(), std::move(bus), std::move(core));
}

Client::Client(Passkey, std::shared_ptr<BusConnection> bus, std::shared_ptr<Core> core)
    : bus_(std::move(bus)), core_(std::move(core)) {}

Client::~Client() {
    // Before close(), which waits for the bus thread: events that thread still queues meanwhile
    // are silenced as well.
    core_->alive = false;
    bus_->close();
}

// Tries the candidates in the order given at creation. The time limit applies to the introspection
// call; the questions to the bus itself use its default.
bool Client::connect(std::chrono::milliseconds timeout) {
    bool connected = false;
    bus_->performAndWait([&](sdbus::IConnection& connection) {
        // An earlier connection is given up without connectionDied, even if no new one follows.
        core_->dropConnection();
        for (const auto& candidate : core_->candidates) {
            auto owner = BusConnection::nameOwner(connection, candidate.busName);
            if (!owner || owner->empty()) continue;
            // Recorded at once, because the owner-changed signal may still be waiting to be
            // dispatched and notifications are matched against this map.
            core_->owners[candidate.busName] = *owner;
            // The user is checked first, so a program of another user is not called at all.
            if (Core::runsAs(connection, *owner, core_->ownerUser) &&
                Core::serves(connection, *owner, timeout)) {
                try {
                    // Addressed to the unique name, so calls keep going to the program just
                    // checked even if the well-known name changes hands.
                    core_->server =
                        sdbus::createProxy(connection, *owner, std::string(kObjectPath));
                } catch (const sdbus::Error&) {
                    break;
                }
                core_->serverOwner = *owner;
                std::lock_guard lock(core_->mutex);
                core_->connected = candidate;
                connected = true;
            }
            // Only the first name that has an owner counts, whatever it serves.
            break;
        }
    });
    return connected;
}

// Answers from the recorded owners without asking the bus; also false when the connection is
// closed.
bool Client::anyNameHasOwner() const {
    bool owned = false;
    bus_->performAndWait([&](sdbus::IConnection&) { owned = !core_->owners.empty(); });
    return owned;
}

void Client::requireOwnerUser(uid_t user) {
    // Takes effect at the next connect(); a connection already made is not checked again.
    core_->ownerUser = user;
}

void Client::disconnect() {
    bus_->performAndWait([&](sdbus::IConnection&) { core_->dropConnection(); });
}

std::optional<std::string> Client::connectedName() const {
    std::lock_guard lock(core_->mutex);
    if (!core_->connected) return std::nullopt;
    return core_->connected->portName;
}

// Blocks the caller until the answer, an error or the time limit. Failures come back as a Reply
// with an error name; arguments are checked before anything goes to the bus, so two types with one
// argument fail at once.
Reply Client::call(const std::string& method, const std::string& inSignature,
                   const std::vector<Value>& arguments, std::chrono::milliseconds timeout) {
    auto types = splitSignature(inSignature);
    if (!types || types->size() != arguments.size()) {
        return Reply::failure(Reply::kInvalidArgs, "The arguments do not match the signature.");
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!fits(arguments[i], (*types)[i])) {
            return Reply::failure(Reply::kInvalidArgs,
                                  "Argument " + std::to_string(i + 1) + " does not fit its type.");
        }
    }
    // This answer stands if the work cannot run or no server is connected.
    Reply reply = Reply::failure(Reply::kDisconnected, "Not connected.");
    bus_->performAndWait([&](sdbus::IConnection&) {
        if (!core_->server) return;
        try {
            auto message = core_->server->createMethodCall(std::string(kInterfaceName), method);
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                if (!appendValue(message, (*types)[i], arguments[i])) {
                    reply = Reply::failure(Reply::kInvalidArgs,
                                           "The arguments are too large for the bus.");
                    return;
                }
            }
            // Holds the bus thread until the answer comes, so other queued work waits as long.
            auto answer = message.send(microseconds(timeout));
            auto values = readValues(answer);
            if (values) {
                reply = Reply{std::move(*values), std::nullopt};
            } else {
                reply = Reply::failure(Reply::kFailed, "The answer holds a value of unknown kind.");
            }
        } catch (const sdbus::Error& error) {
            // An error from the server or the bus reaches the caller with its own name and
            // message.
            reply = Reply::failure(error.getName(), error.getMessage());
        }
    });
    return reply;
}

}  // namespace platform::ipc
