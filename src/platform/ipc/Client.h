#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ipc/Reply.h"

namespace platform::ipc {

class BusConnection;

// A program's link to another program's vended object (see Server). It is given the port names
// that the vended object may be registered under, in the order to try them; connect() takes the
// first one that has an owner, and only when that owner serves the interface.
//
// The listener hears, on the run loop of the thread that created the client (which must run
// it, and destroy the client):
//   - every notification of every owner of one of the names, connected or not, so that an
//     announcement reaches a client that waits for a server to come; a signal from any other
//     program on the bus is ignored;
//   - the death of the connected server: its name lost its owner (the program ended, crashed
//     or released it) or the bus went away; the client is then no longer connected;
//   - a name getting an owner: a server (re)appeared, and connect() may find it.
class Client {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    struct Notification {
        std::string portName;  // the name its sender holds
        std::string name;
        std::string object;
        Value::Dictionary userInfo;  // empty when the notification carries none
    };

    struct Listener {
        std::function<void(const Notification&)> notification;
        std::function<void()> connectionDied;
        std::function<void(const std::string& portName)> nameAppeared;
    };

    // The bus's customary time limit for a reply.
    static constexpr std::chrono::milliseconds kDefaultTimeout{25000};

    // Connects to the bus at `busAddress` (empty: the session bus) and starts to follow the
    // names; not yet connected to a server. Nothing when no bus answers.
    static std::unique_ptr<Client> create(const std::vector<std::string>& portNames,
                                          Listener listener, const std::string& busAddress = {});

    struct Core;
    Client(Passkey, std::shared_ptr<BusConnection> bus, std::shared_ptr<Core> core);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Drops the current connection, then looks at the names in order and stops at the first
    // that has an owner: true when that owner runs as the required user (see below), serves
    // the interface within `timeout`, and the client is connected to it.
    bool connect(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The user a server's program must run as for connect() to take it; this process's
    // effective user unless set. What a program sends its server (credentials among it) must
    // not reach a program of another user that took one of the names.
    void requireOwnerUser(uid_t user);
    void disconnect();
    // The port name of the connected server; nothing when not connected.
    std::optional<std::string> connectedName() const;
    // Whether one of the names has an owner now, connected or not (as the bus last told).
    bool anyNameHasOwner() const;

    // Calls a method of the connected server and waits for its answer: the values in the
    // order of its declared results, or the error. `inSignature` gives the types to send the
    // arguments as; arguments that do not fit are refused here with InvalidArgs. Without a
    // connection, or when the bus has gone, the error is Disconnected.
    Reply call(const std::string& method, const std::string& inSignature,
               const std::vector<Value>& arguments = {},
               std::chrono::milliseconds timeout = kDefaultTimeout);

  private:
    std::shared_ptr<BusConnection> bus_;
    std::shared_ptr<Core> core_;
};

}  // namespace platform::ipc
