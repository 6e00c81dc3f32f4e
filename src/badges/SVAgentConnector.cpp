/*
 * Keeps the badge provider in step with the user's agent. start() launches a thread that creates
 * the client, connects, and then serves its run loop until the destructor cancels it. Agent
 * notifications and the desktop switch signal end up in Link's methods on that thread, which ask
 * the agent for its current state and pass the account id, the on/off state and changed paths to
 * the provider. Link's fields therefore need no lock, and only settled is atomic, for
 * isConnected().
 */
#include "badges/SVAgentConnector.h"

#include <atomic>
#include <future>

#include <sdbus-c++/sdbus-c++.h>

#include "badges/SVDBPool.h"
#include "badges/SVFinderTools.h"
#include "badges/SVIconProvider.h"
#include "common/STVAppSupport.h"
#include "connector/DaemonConnectionName.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVAccountInfo.h"
#include "platform/RunLoop.h"
#include "platform/SystemPaths.h"
#include "platform/Thread.h"
#include "platform/ipc/BusConnection.h"
#include "platform/ipc/Client.h"

using platform::Value;
using platform::ipc::Client;

// What lives on the link's thread; only that thread touches it.
struct SVAgentConnector::Link {
    // Held by reference, so the provider has to outlive the link's thread.
    SVIconProvider& provider;
    std::chrono::milliseconds timeout;
    std::unique_ptr<Client> client;
    // The settings window's switch comes as a desktop notification from its own program.
    std::shared_ptr<platform::ipc::BusConnection> desktopBus;
    sdbus::Slot switchMatch;  // on the desktop bus's thread
    bool connected = false;
    std::atomic<bool> settled{false};  // read from any thread
    std::string distributedNotificationObject;

    Link(SVIconProvider& iconProvider, std::chrono::milliseconds limit)
        : provider(iconProvider), timeout(limit) {}

    // Asks the agent for one value. Not being connected, a failed call and an empty reply all give
    // an empty Value, so callers handle one kind of absence.
    Value result(const std::string& member) {
        if (!connected) return {};
        auto wire = daemonConnectionMember(member);
        auto reply = client->call(member, std::string(wire->in), {}, timeout);
        if (!reply.ok() || reply.values.empty()) return {};
        return reply.values.front();
    }

    // An empty id counts as no id, which checkEnabled() turns into badges off.
    std::optional<std::string> clientID() {
        auto info = STVAccountInfo::fromDictionary(result("accountInfo"));
        if (!info || !info->clientID() || info->clientID()->empty()) return std::nullopt;
        return info->clientID();
    }

    void setAccountId(const std::optional<std::string>& id) {
        provider.reinit();
        // The id names the volume databases, so the pool is reinitialised only once the new id is
        // in place.
        provider.pool().setAccountId(id);
        provider.pool().reinit();
    }

    void connect() {
        connected = client->connect(timeout);
        if (connected) {
            const Value object = result("distributedNotificationObject");
            distributedNotificationObject = object.asText() ? *object.asText() : "";
            setAccountId(clientID());
            checkConnectionStatus();
        }
        // Runs after a failed attempt too: with connected false there is no client id, and the
        // badges are turned off.
        checkEnabled();
        // Set last, so isConnected() turns true only when the account and the switch have been
        // applied.
        settled = connected;
    }

    void checkEnabled() {
        // The id is asked for again on each call, so a switch change also picks up a changed
        // account.
        auto id = clientID();
        setAccountId(id);
        // Without a client, always off (and the settings file is not touched); a switch missing
        // from the file counts as on.
        const bool enabled =
            id && STVAppSupport().readKey(kFinderOverlayEnabledKey).asBool().value_or(true);
        provider.setTurnedOn(enabled);
    }

    void checkConnectionStatus() {
        if (!connected) return;
        const auto status = result("connectionStatus").asInteger();
        if (status == 2 || status == 0) {
            checkEnabled();
            provider.reinit();
        }
    }

    void eventsReceived(const Value::Dictionary& userInfo) {
        // A missing key gives null, and that part of the notification is skipped.
        const auto find = [&userInfo](const char* key) -> const Value::Array* {
            auto found = userInfo.find(key);
            return found == userInfo.end() ? nullptr : found->second.asArray();
        };
        if (const auto* events = find(kIDaemonConnectionSTVEventNotificationEventsKey)) {
            for (const auto& event : *events) {
                if (event.asText() && *event.asText() == "Removed") {
                    provider.tools()->updateWindows();
                    provider.reinit();
                }
            }
        }
        std::vector<std::string> paths;
        if (const auto* heard = find(kIDaemonConnectionSTVEventNotificationPathsKey)) {
            for (const auto& path : *heard)
                if (path.asText()) paths.push_back(SVFinderTools::lowercase(*path.asText()));
        }
        // Called even when no path was heard, with an empty list.
        provider.tools()->updateNodesWithPath(paths);
    }

    // Hears the switch's desktop notification; it is handled on `loop`, the link's thread.
    static void followSwitch(const std::shared_ptr<Link>& link, platform::RunLoop& loop,
                             const std::string& busAddress) {
        link->desktopBus = platform::ipc::BusConnection::open("badge desktop signals", busAddress);
        if (!link->desktopBus) return;
        // The link owns the bus connection, whose handlers would keep the link alive for good if
        // they held it strongly.
        std::weak_ptr<Link> weak = link;
        std::weak_ptr<platform::RunLoop> target = loop.shared_from_this();
        link->desktopBus->setHandlers(
            [weak] {
                if (auto self = weak.lock()) self->switchMatch.reset();
            },
            {});
        // The lambda captures locals by reference, which holds because this call waits for it to
        // finish.
        link->desktopBus->performAndWait([&](sdbus::IConnection& connection) {
            try {
                link->switchMatch =
                    connection.addMatch(desktopNotificationMatch(kFinderOverlayChanged),
                                        [weak, target](sdbus::Message&) {
                                            if (auto running = target.lock())
                                                running->perform([weak] {
                                                    if (auto self = weak.lock())
                                                        self->checkEnabled();
                                                });
                                        });
            } catch (const sdbus::Error&) {
                // The agent's own notification still turns the badges on and off.
            }
        });
    }

    void connectionDidDie() {
        // Cleared before checkEnabled(), so that result() returns at once instead of calling an
        // agent that has gone, and the badges go off.
        connected = false;
        settled = false;
        distributedNotificationObject.clear();
        checkEnabled();
    }

    void notificationReceived(const Client::Notification& heard) {
        // The switch and the availability notice are handled before the connection test below,
        // since availability has to be heard while not connected. The remaining notifications
        // count only when they carry the object name the agent gave in connect().
        if (heard.name == kFinderOverlayChanged) return checkEnabled();
        if (heard.name == kIDaemonConnectionBecomeAvailableNotification) {
            if (!connected) connect();
            return;
        }
        if (!connected || heard.object != distributedNotificationObject) return;
        if (heard.name == kIDaemonConnectionSTVEventNotification) {
            eventsReceived(heard.userInfo);
        } else if (heard.name == kIDaemonConnectionAccountInfoChangedNotification) {
            setAccountId(clientID());
        } else if (heard.name == kIDaemonConnectionConnectionStatusChangedNotification) {
            checkConnectionStatus();
        }
    }
};

std::unique_ptr<SVAgentConnector> SVAgentConnector::start(SVIconProvider& provider,
                                                          Options options) {
    std::unique_ptr<SVAgentConnector> connector(new SVAgentConnector());
    auto link = std::make_shared<Link>(provider, options.timeout);
    connector->link_ = link;
    std::vector<std::string> names;
    const std::string userName =
        options.userName.empty() ? platform::paths::currentUserName() : options.userName;
    // Collects a name for each seed from 0 up to, but not including, the maximum; seeds that yield
    // no name are left out.
    for (unsigned seed = 0; seed < daemonConnectionNameMaximalSeed(); ++seed)
        if (auto name = daemonConnectionNameAndSeed(userName, seed)) names.push_back(*name);

    // The listener goes into the client, which the link owns, so a strong pointer here would form
    // a cycle.
    std::weak_ptr<Link> weak = link;
    Client::Listener listener;
    listener.notification = [weak](const Client::Notification& heard) {
        if (auto self = weak.lock()) self->notificationReceived(heard);
    };
    listener.connectionDied = [weak] {
        if (auto self = weak.lock()) self->connectionDidDie();
    };
    std::promise<bool> made;
    auto started = made.get_future();
    // The client hears the bus on the run loop of the thread that makes it; the thread runs
    // that loop until the connector goes.
    connector->thread_ =
        platform::Thread::start("badge agent link", [&made, link, names, listener, options] {
            link->client = Client::create(names, listener, options.busAddress);
            // The required owner is set before connect(), so the first connection is already held
            // to it.
            if (link->client && options.agentUser)
                link->client->requireOwnerUser(*options.agentUser);
            const bool ok = link->client != nullptr;
            // Reported before connecting, so start() waits only for the client to be made and not
            // for the agent's answers. A connector can thus be returned while isConnected() is
            // still false.
            made.set_value(ok);
            if (!ok) return;
            link->connect();
            auto& loop = platform::RunLoop::current();
            Link::followSwitch(link, loop, options.busAddress);
            loop.addEmptySource(platform::RunLoop::kDefaultMode);
            auto self = platform::Thread::current();
            // The flag is looked at each time runMode returns; the hour is only the longest single
            // run.
            while (!self->isCancelled())
                loop.runMode(platform::RunLoop::kDefaultMode, std::chrono::hours(1));
            // The client is released on the thread that made it, after its loop has stopped.
            link->client.reset();
            if (link->desktopBus) link->desktopBus->close();
        });
    if (!started.get()) {
        connector->thread_->waitUntilFinished(std::chrono::minutes(1));
        return nullptr;
    }
    return connector;
}

bool SVAgentConnector::isConnected() const {
    return link_->settled;
}

SVAgentConnector::~SVAgentConnector() {
    if (!thread_) return;
    auto thread = thread_;
    // Cancelling from within the thread's own loop gives runMode something to handle, after which
    // the loop condition sees the flag. The lambda holds its own reference to the thread.
    thread_->runLoop()->perform([thread] { thread->cancel(); });
    thread_->waitUntilFinished(std::chrono::minutes(1));
}
