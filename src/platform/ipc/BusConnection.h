#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace platform::ipc {

// A connection to a bus (the session bus unless told otherwise) with a thread of its own.
// Everything that touches the connection runs on that thread, handed over with perform(); so
// nothing else ever waits for a lock that a busy handler on the bus thread holds, and the bus
// library is only ever used from one thread.
class BusConnection {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    using Work = std::function<void(sdbus::IConnection& connection)>;
    // Makes the connection on the bus thread; throws sdbus::Error when no bus answers.
    using Connect = std::function<std::unique_ptr<sdbus::IConnection>()>;

    // Connects to the bus at `address` (empty: the session bus of the environment) on a new
    // thread named `threadName`; nothing when no bus answers.
    static std::shared_ptr<BusConnection> open(const std::string& threadName,
                                               const std::string& address);
    // The same with the connection that `connect` makes (the system bus, say).
    static std::shared_ptr<BusConnection> open(const std::string& threadName, Connect connect);

    struct State;
    BusConnection(Passkey, std::shared_ptr<State> state);
    ~BusConnection();  // close()
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // Queues `work` on the bus thread; false when the connection is closed or lost.
    bool perform(Work work);
    // Runs `work` on the bus thread and waits for it; false when it could not run. On the bus
    // thread it runs at once.
    bool performAndWait(Work work);
    bool isBusThread() const;

    // `teardown` runs on the bus thread when the connection closes or is lost, before it goes:
    // the place to release what was made on the connection. `lost` runs there too, first, when
    // the bus dropped the connection.
    void setHandlers(std::function<void()> teardown, std::function<void()> lost);

    // Ends the bus thread after the work queued before; waits for it unless called on the bus
    // thread itself.
    void close();

    // Bus queries for use on the bus thread. The unique name that owns `busName`: empty when
    // it has no owner, nothing when the bus did not answer.
    // Every name that has an owner now; nothing when the bus did not answer.
    static std::optional<std::vector<std::string>> ownedNames(sdbus::IConnection& connection);
    static std::optional<std::string> nameOwner(sdbus::IConnection& connection,
                                                const std::string& busName);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::ipc
