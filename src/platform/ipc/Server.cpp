/*
 * Exports one D-Bus object whose methods run the program's handlers and whose signals carry
 * notifications. create() checks the methods, opens the connection and exports the object;
 * registerName() then makes it reachable under a name. A call goes through argumentsOf(), the
 * handler and sendReply(), so that both arguments and answers are held against the declared types.
 * Core is shared between the Server and the tasks it gives the bus thread: those tasks alone touch
 * the object and the bus name, while the port name has a mutex.
 */
#include "platform/ipc/Server.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/Utf8.h"
#include "platform/ipc/BusConnection.h"
#include "platform/ipc/BusName.h"
#include "platform/ipc/ValueCoding.h"

namespace platform::ipc {

// Owned jointly by the Server and the tasks it queues, so a task that runs late still finds its
// state alive.
struct Server::Core {
    mutable std::mutex mutex;
    std::string portName;  // guarded by mutex

    // Only on the bus thread.
    std::unique_ptr<sdbus::IObject> object;
    // Empty while no name is held; registerName() and stop() both decide by that.
    std::string busName;
};

namespace {

// A method's two signatures split into complete types, one per argument or result: "sa{sv}"
// becomes "s" and "a{sv}".
struct MethodTypes {
    std::vector<std::string> in;
    std::vector<std::string> out;
};

void sendError(sdbus::MethodCall& call, const Reply::Error& error) {
    // A malformed error would not go out at all, and the caller would wait in vain.
    bool sendable = isValidErrorName(error.name) && isStrictUtf8(error.message);
    // One bad half replaces the whole error, so the caller never gets the original name with a
    // different text.
    call.createErrorReply(sendable ? sdbus::Error(error.name, error.message)
                                   : sdbus::Error(Reply::kFailed, "The method failed."))
        .send();
}

// The call's arguments; nothing, with the error sent, when they are not what the method takes.
std::optional<std::vector<Value>> argumentsOf(sdbus::MethodCall& call, const MethodTypes& types) {
    // The bus has checked the arguments' types against the signature; what a variant holds is
    // ours to check.
    auto arguments = readValues(call);
    // readValues() gives nothing when, for example, a variant holds a structure with an unknown
    // tag or a dictionary whose keys are not text.
    if (!arguments || arguments->size() != types.in.size()) {
        sendError(call,
                  {Reply::kInvalidArgs, "An argument is of a kind the method does not take."});
        return std::nullopt;
    }
    return arguments;
}

// Takes the reply by value because an answer that does not fit is replaced by a failure. With
// results declared as "sx", exactly two values must come, the first fitting "s" and the second
// "x".
void sendReply(sdbus::MethodCall& call, Reply reply, const MethodTypes& types) {
    if (reply.ok()) {
        bool fitting = reply.values.size() == types.out.size();
        for (std::size_t i = 0; fitting && i < types.out.size(); ++i) {
            fitting = fits(reply.values[i], types.out[i]);
        }
        if (!fitting) {
            reply =
                Reply::failure(Reply::kFailed, "The method's answer does not match its results.");
        }
    }
    // Tested again rather than in an else branch: the check above may just have turned a success
    // into a failure.
    if (!reply.ok()) {
        sendError(call, *reply.error);
        return;
    }
    auto answer = call.createReply();
    for (std::size_t i = 0; i < types.out.size(); ++i) {
        // Every value has passed fits() above, so a refusal here comes from sdbus-c++ while it
        // builds the message. The half-built answer is dropped and the error goes out in its
        // place.
        if (!appendValue(answer, types.out[i], reply.values[i])) {
            sendError(call, {Reply::kFailed, "The method's answer is too large for the bus."});
            return;
        }
    }
    answer.send();
}

// Runs the handler to its end on the bus thread. An exception from it becomes a Failed reply;
// sendReply() stays outside the try block, so trouble with sending is not taken for a failure of
// the handler.
void serve(sdbus::MethodCall& call, const Server::Handler& handler, const MethodTypes& types) {
    auto arguments = argumentsOf(call, types);
    if (!arguments) return;
    Reply reply;
    try {
        reply = handler(*arguments);
    } catch (...) {
        reply = Reply::failure(Reply::kFailed, "The method failed.");
    }
    sendReply(call, std::move(reply), types);
}

// Hands the handler a function that may answer after this one has returned. That function holds
// the connection weakly, so an answer still owed does not keep the connection open, and calling it
// after the connection has gone does nothing.
void serveLater(sdbus::MethodCall& call, const Server::DeferredHandler& handler,
                const MethodTypes& types, const std::weak_ptr<BusConnection>& bus) {
    auto arguments = argumentsOf(call, types);
    if (!arguments) return;
    // The call is kept for the answer, and let go, on the bus thread while the connection
    // lives, like everything else on it; once the connection is gone it is left alone.
    std::shared_ptr<sdbus::MethodCall> pending(
        new sdbus::MethodCall(call), [bus](sdbus::MethodCall* message) {
            if (auto connection = bus.lock())
                connection->perform([message](sdbus::IConnection&) { delete message; });
        });
    // May be called on any thread, so it only passes the answer to the bus thread, where the
    // message is used. The types are copied because the handler can keep this function for as long
    // as it likes.
    auto respond = [bus, pending, types](Reply reply) {
        if (auto connection = bus.lock()) {
            connection->perform([pending, types, reply = std::move(reply)](sdbus::IConnection&) {
                try {
                    sendReply(*pending, reply, types);
                } catch (const sdbus::Error&) {
                    // The caller has gone; nothing to answer.
                }
            });
        }
    };
    try {
        handler(*arguments, std::move(respond));
    } catch (...) {
        sendError(call, {Reply::kFailed, "The method failed."});
    }
}

}  // namespace

std::unique_ptr<Server> Server::create(std::vector<Method> methods, const std::string& busAddress) {
    std::vector<MethodTypes> types;
    std::set<std::string, std::less<>> names;
    for (const Method& method : methods) {
        auto in = splitSignature(method.inSignature);
        auto out = splitSignature(method.outSignature);
        // The two negations are equal when both handlers are set or neither is, so exactly one is
        // required. A method without arguments passes, since an empty signature splits into an
        // empty list.
        if (!in || !out || !method.handler == !method.deferredHandler ||
            !isValidMemberName(method.name) || !names.insert(method.name).second) {
            return nullptr;
        }
        types.push_back({std::move(*in), std::move(*out)});
    }
    auto bus = BusConnection::open("ipc server", busAddress);
    if (!bus) return nullptr;
    auto core = std::make_shared<Core>();
    bus->setHandlers([core] { core->object.reset(); }, {});
    // Set as the last step of the export, so it stays false when any step throws.
    bool exported = false;
    bus->performAndWait([&](sdbus::IConnection& connection) {
        try {
            auto object = sdbus::createObject(connection, std::string(kObjectPath));
            for (std::size_t i = 0; i < methods.size(); ++i) {
                // The callback owns copies of the handler and types, as the locals here end with
                // create(). It holds the bus weakly: the bus's handler holds core, core the object
                // and the object this callback, so a strong pointer would close a cycle.
                object->registerMethod(
                    std::string(kInterfaceName), methods[i].name, methods[i].inSignature,
                    methods[i].outSignature,
                    [handler = methods[i].handler, deferred = methods[i].deferredHandler,
                     methodTypes = types[i],
                     weakBus = std::weak_ptr<BusConnection>(bus)](sdbus::MethodCall call) {
                        try {
                            if (deferred)
                                serveLater(call, deferred, methodTypes, weakBus);
                            else
                                serve(call, handler, methodTypes);
                        } catch (const sdbus::Error&) {
                            // The caller has gone; nothing to answer.
                        }
                    });
            }
            object->finishRegistration();
            core->object = std::move(object);
            exported = true;
        } catch (const sdbus::Error&) {
        }
    });
    if (!exported) return nullptr;
    return std::make_unique<Server>(Passkey(), std::move(bus), std::move(core));
}

Server::Server(Passkey, std::shared_ptr<BusConnection> bus, std::shared_ptr<Core> core)
    : bus_(std::move(bus)), core_(std::move(core)) {}

Server::~Server() {
    stop();
}

// The lookup has three outcomes: no value means that the bus gave no answer, an empty text that
// nobody owns the name, and other text is the owner.
std::optional<bool> Server::hasOwner(const std::string& portName) {
    auto busName = busNameForPortName(portName);
    if (!busName) return false;
    std::optional<std::string> owner;
    bus_->performAndWait([&](sdbus::IConnection& connection) {
        owner = BusConnection::nameOwner(connection, *busName);
    });
    if (!owner) return std::nullopt;
    return !owner->empty();
}

std::optional<bool> Server::hasOwner(const std::vector<std::string>& portNames) {
    std::optional<std::vector<std::string>> owned;
    bus_->performAndWait(
        [&](sdbus::IConnection& connection) { owned = BusConnection::ownedNames(connection); });
    if (!owned) return std::nullopt;
    // Sorted once so that each port name costs only a binary search.
    std::sort(owned->begin(), owned->end());
    for (const auto& portName : portNames) {
        auto busName = busNameForPortName(portName);
        if (busName && std::binary_search(owned->begin(), owned->end(), *busName)) return true;
    }
    return false;
}

bool Server::registerName(const std::string& portName) {
    auto busName = busNameForPortName(portName);
    if (!busName) return false;
    bool owned = false;
    bus_->performAndWait([&](sdbus::IConnection& connection) {
        // Refuses when the object has been withdrawn or a name is already held. Testing on the bus
        // thread, in the same task as the request, keeps two concurrent calls from both taking a
        // name.
        if (!core_->object || !core_->busName.empty()) return;
        try {
            // Neither queued nor replaceable: the request fails when the name has an owner.
            connection.requestName(*busName);
            core_->busName = *busName;
            owned = true;
        } catch (const sdbus::Error&) {
        }
    });
    // Written under the mutex because registeredName() may read it from another thread without
    // going through the bus thread.
    if (owned) {
        std::lock_guard lock(core_->mutex);
        core_->portName = portName;
    }
    return owned;
}

std::string Server::registeredName() const {
    std::lock_guard lock(core_->mutex);
    return core_->portName;
}

// Checks everything before queueing, since later failures on the bus thread are not reported. True
// therefore means that the task was accepted, not that the signal has gone out.
bool Server::post(const std::string& name, const std::string& object, const Value& userInfo) {
    Value info = userInfo.isNull() ? Value(Value::Dictionary{}) : userInfo;
    if (!isValidMemberName(name) || !fits(Value(object), "s") || !fits(info, "a{sv}")) {
        return false;
    }
    // Captures copies, because the task may run after the caller's arguments are gone.
    return bus_->perform([core = core_, name, object, info](sdbus::IConnection&) {
        if (!core->object) return;
        try {
            auto signal = core->object->createSignal(std::string(kInterfaceName), name);
            signal << object;
            if (appendValue(signal, "a{sv}", info)) core->object->emitSignal(signal);
        } catch (const sdbus::Error&) {
        }
    });
}

// Releases the name before withdrawing the object, so the name never leads to a connection without
// it. The bus name is cleared even if the release throws; when the destructor calls this again,
// nothing is left to release.
void Server::stop() {
    bus_->perform([core = core_](sdbus::IConnection& connection) {
        if (!core->busName.empty()) {
            try {
                connection.releaseName(core->busName);
            } catch (const sdbus::Error&) {
            }
            core->busName.clear();
        }
        core->object.reset();
    });
    bus_->close();
}

}  // namespace platform::ipc
