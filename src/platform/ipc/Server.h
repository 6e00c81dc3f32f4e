#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ipc/Reply.h"

namespace platform::ipc {

class BusConnection;

// A program's vended object: one object at kObjectPath with the one interface kInterfaceName,
// served on a session-bus connection that runs on a thread of its own. Methods run on that
// thread, one call at a time. A call whose arguments are not of the kinds the method declares
// gets an InvalidArgs error, and the server goes on serving.
//
// Notifications go out as signals of the interface: the member is the notification's name, the
// arguments the notification object and the user info (signature "sa{sv}"). The session bus
// admits only programs of its own user, so neither calls nor notifications cross to other
// users.
class Server {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Takes the arguments in the order and of the types that the method declares; answers the
    // results in the order and of the types it declares, or an error to send instead.
    using Handler = std::function<Reply(const std::vector<Value>& arguments)>;
    // For a method whose answer needs another thread's work: the handler returns at once and
    // the answer goes out when `respond` is called, from any thread, once. The server's thread
    // serves other calls meanwhile.
    using Respond = std::function<void(Reply reply)>;
    using DeferredHandler =
        std::function<void(const std::vector<Value>& arguments, Respond respond)>;

    struct Method {
        std::string name;          // the member name, such as "loginWithEmail"
        std::string inSignature;   // the arguments' types, such as "ss"
        std::string outSignature;  // the result's and then the filled-in values' types
        Handler handler;           // one of the two handlers
        DeferredHandler deferredHandler = {};
    };

    // Connects to the bus at `busAddress` (empty: the session bus) and exports the object, not
    // yet under any name. Nothing when a method is malformed (a name that is no member name, a
    // signature with a type that values cannot take, two methods of one name) or no bus answers.
    static std::unique_ptr<Server> create(std::vector<Method> methods,
                                          const std::string& busAddress = {});

    struct Core;
    Server(Passkey, std::shared_ptr<BusConnection> bus, std::shared_ptr<Core> core);
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Whether some program owns the bus name of the port name; nothing when the bus did not
    // answer. A port name that has no bus name is never owned.
    std::optional<bool> hasOwner(const std::string& portName);
    // Whether some program owns the bus name of any of the port names, asked of the bus once.
    std::optional<bool> hasOwner(const std::vector<std::string>& portNames);
    // Takes the bus name of the port name: false when another program owns it, the bus refused
    // it or this server holds a name already. The server never queues for a name and never
    // yields it to another program.
    bool registerName(const std::string& portName);
    // The port name taken; empty before.
    std::string registeredName() const;

    // Sends the notification from any thread without waiting. `userInfo` is a dictionary, or
    // null for none (an empty dictionary on the bus). False when it cannot go: a name that is
    // no member name, text or user info the bus cannot carry, or a stopped server.
    bool post(const std::string& name, const std::string& object, const Value& userInfo = {});

    // Releases the name and withdraws the object, after the call being served has finished;
    // from any other thread it waits for that, so a handler must never wait for the thread
    // that stops the server. Called from a handler, it takes effect once the handler returns.
    void stop();

  private:
    std::shared_ptr<BusConnection> bus_;
    std::shared_ptr<Core> core_;
};

}  // namespace platform::ipc
