/*
 * Keeps and looks up secrets in the desktop's Secret Service over D-Bus. Each find() or store()
 * opens a Conversation of its own, makes its calls one after another within that session, and
 * closes it on return, so nothing is cached between calls. D-Bus errors do not leave these two
 * methods: they are turned into a Status. kTimeout limits each call separately, not the whole
 * conversation.
 */
#include "platform/SecretStore.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";
// A store that takes longer is treated as absent: the caller has a fallback.
constexpr auto kTimeout = std::chrono::seconds(5);

using Paths = std::vector<sdbus::ObjectPath>;
// (session, parameters, value, content type)
using Secret = sdbus::Struct<sdbus::ObjectPath, std::vector<std::uint8_t>,
                             std::vector<std::uint8_t>, std::string>;

// D-Bus has no null object path, so the service answers "/" where there is no object, such as an
// alias without a collection or an item not yet created.
bool isNoPath(const sdbus::ObjectPath& path) {
    return path.empty() || path == "/";
}

// One conversation with the service: a connection and a "plain" session, closed when it goes.
class Conversation {
  public:
    // An empty address picks the default session bus. If connecting or OpenSession throws, the
    // object was never constructed and its destructor does not run, so Close is sent only for a
    // session that was really opened.
    explicit Conversation(const std::string& busAddress)
        : connection_(busAddress.empty()
                          ? sdbus::createSessionBusConnection()
                          : sdbus::createSessionBusConnectionWithAddress(busAddress)),
          service_(sdbus::createProxy(*connection_, kServiceName, kServicePath)) {
        sdbus::Variant output;
        service_->callMethod("OpenSession")
            .onInterface(kServiceInterface)
            .withTimeout(kTimeout)
            .withArguments(std::string("plain"), sdbus::Variant(std::string()))
            .storeResultsTo(output, session_);
    }

    // Errors are swallowed because a destructor must not throw, least of all while another D-Bus
    // error is already unwinding the stack.
    ~Conversation() {
        try {
            auto session = sdbus::createProxy(*connection_, kServiceName, session_);
            session->callMethod("Close").onInterface(kSessionInterface).withTimeout(kTimeout);
        } catch (const sdbus::Error&) {
            // The service ends the session with the connection anyway.
        }
    }

    sdbus::IProxy& service() { return *service_; }
    sdbus::IConnection& connection() { return *connection_; }
    const sdbus::ObjectPath& session() const { return session_; }

  private:
    // Declared before service_, which is built on this connection: members are destroyed in
    // reverse order, so the proxy goes first.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> service_;
    sdbus::ObjectPath session_;
};

// Only the service's own locked error means Locked. Everything else, such as no bus, no service or
// a timeout, becomes Unavailable.
SecretStore::Status statusOfError(const sdbus::Error& error) {
    return error.getName() == kLockedError ? SecretStore::Status::Locked
                                           : SecretStore::Status::Unavailable;
}

}  // namespace

SecretStore::SecretStore(std::string busAddress) : busAddress_(std::move(busAddress)) {}

// Searches, unlocks if it must, then fetches the value of one item. Found comes with the secret;
// every other status comes with an empty string.
SecretStore::Lookup SecretStore::find(const Attributes& attributes) const {
    try {
        Conversation conversation(busAddress_);
        Paths unlocked, locked;
        conversation.service()
            .callMethod("SearchItems")
            .onInterface(kServiceInterface)
            .withTimeout(kTimeout)
            .withArguments(attributes)
            .storeResultsTo(unlocked, locked);
        // One unlocked match is enough, so locked ones matter only when there is no other. With
        // nothing in either list, the Missing return below applies.
        if (unlocked.empty() && !locked.empty()) {
            // Unlocks without asking when the store can; a prompt is never shown.
            sdbus::ObjectPath prompt;
            // The service answers with the items it could unlock at once, and with a prompt path
            // when the user would have to agree. That path is left alone, so an empty list means
            // still locked.
            conversation.service()
                .callMethod("Unlock")
                .onInterface(kServiceInterface)
                .withTimeout(kTimeout)
                .withArguments(locked)
                .storeResultsTo(unlocked, prompt);
            if (unlocked.empty()) return {Status::Locked, {}};
        }
        if (unlocked.empty()) return {Status::Missing, {}};
        std::map<sdbus::ObjectPath, Secret> secrets;
        // Only the first match is fetched, even when several items carry the attributes. The
        // session passed must be this conversation's, as the service encodes the secret for it.
        conversation.service()
            .callMethod("GetSecrets")
            .onInterface(kServiceInterface)
            .withTimeout(kTimeout)
            .withArguments(Paths{unlocked.front()}, conversation.session())
            .storeResultsTo(secrets);
        auto found = secrets.find(unlocked.front());
        // The service leaves out items whose secret it cannot give, so a missing entry counts as
        // locked rather than as not stored.
        if (found == secrets.end()) return {Status::Locked, {}};
        // Index 2 is the value, after the session and the parameters. It is copied by its length,
        // so zero bytes in it survive.
        const auto& value = std::get<2>(found->second);
        return {Status::Found, std::string(value.begin(), value.end())};
    } catch (const sdbus::Error& error) {
        return {statusOfError(error), {}};
    }
}

// Writes into the collection behind the "default" alias and answers Found on success. find() with
// the same attributes gets the secret back.
SecretStore::Status SecretStore::store(const std::string& label, const Attributes& attributes,
                                       const std::string& secret) const {
    try {
        Conversation conversation(busAddress_);
        sdbus::ObjectPath collectionPath;
        conversation.service()
            .callMethod("ReadAlias")
            .onInterface(kServiceInterface)
            .withTimeout(kTimeout)
            .withArguments(std::string("default"))
            .storeResultsTo(collectionPath);
        // Making a collection would ask the user for a password.
        if (isNoPath(collectionPath)) return Status::Unavailable;
        auto collection =
            sdbus::createProxy(conversation.connection(), kServiceName, collectionPath);
        std::map<std::string, sdbus::Variant> properties{
            {"org.freedesktop.Secret.Item.Label", sdbus::Variant(label)},
            {"org.freedesktop.Secret.Item.Attributes", sdbus::Variant(attributes)},
        };
        // A "plain" session has no cipher parameters, so that field stays empty and the value
        // holds the secret's bytes as they are.
        Secret value(conversation.session(), std::vector<std::uint8_t>{},
                     std::vector<std::uint8_t>(secret.begin(), secret.end()),
                     std::string("text/plain"));
        sdbus::ObjectPath item, prompt;
        // The final `true` asks the service to replace an item with the same attributes, so
        // storing again updates the secret instead of adding a duplicate.
        collection->callMethod("CreateItem")
            .onInterface(kCollectionInterface)
            .withTimeout(kTimeout)
            .withArguments(properties, value, true)
            .storeResultsTo(item, prompt);
        // No item path means that creation waits on a prompt, which is never shown; nothing has
        // been stored then, and the caller gets Locked.
        return isNoPath(item) ? Status::Locked : Status::Found;
    } catch (const sdbus::Error& error) {
        return statusOfError(error);
    }
}

}  // namespace platform
