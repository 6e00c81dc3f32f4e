/*
 * Keeps secrets in memory and serves them over D-Bus from two objects, the service and its default
 * collection, which share one list of items and one locked flag. A client opens a session,
 * searches by attributes and fetches secrets by the paths found; CreateItem adds an entry or
 * overwrites one. Bus calls run on the connection's own event loop thread while a test changes or
 * reads the store from its thread, so lock_ guards the list and the flag. An item's path comes
 * from its position in the list.
 */
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport {

// A secret store on a test's own bus, answering the calls the agent makes of a freedesktop
// Secret Service ("plain" sessions only): SearchItems, Unlock, GetSecrets, ReadAlias and the
// default collection's CreateItem. It can be locked, as a store whose unlocking needs a prompt.
class StandInSecretService {
  public:
    using Attributes = std::map<std::string, std::string>;
    using Secret = sdbus::Struct<sdbus::ObjectPath, std::vector<std::uint8_t>,
                                 std::vector<std::uint8_t>, std::string>;
    using Paths = std::vector<sdbus::ObjectPath>;

    // Both objects are fully registered before the name is requested and the event loop starts, so
    // a client that sees the name finds the methods in place. The handlers capture this, which is
    // why copying is deleted.
    explicit StandInSecretService(const std::string& busAddress)
        : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
        const char* service = "org.freedesktop.Secret.Service";
        service_ = sdbus::createObject(*connection_, "/org/freedesktop/secrets");
        service_->registerMethod("OpenSession")
            .onInterface(service)
            .implementedAs([](const std::string& algorithm, const sdbus::Variant&) {
                // Other algorithms are refused because GetSecrets sends the bytes unencrypted. A
                // session holds no state here, so callers share one path.
                if (algorithm != "plain")
                    throw sdbus::Error("org.freedesktop.DBus.Error.NotSupported", algorithm);
                return std::make_tuple(sdbus::Variant(std::string()),
                                       sdbus::ObjectPath("/org/freedesktop/secrets/session/1"));
            });
        service_->registerMethod("SearchItems")
            .onInterface(service)
            .implementedAs([this](const Attributes& wanted) {
                std::lock_guard guard(lock_);
                Paths found;
                for (std::size_t i = 0; i < items_.size(); ++i) {
                    bool matches = true;
                    // An item matches when it has each wanted pair; further attributes do not
                    // matter, and an empty request matches every item. Wanted {a: 1} finds an item
                    // with {a: 1, b: 2}.
                    for (const auto& [key, value] : wanted) {
                        auto it = items_[i].attributes.find(key);
                        matches =
                            matches && it != items_[i].attributes.end() && it->second == value;
                    }
                    if (matches) found.push_back(itemPath(i));
                }
                // The reply holds the unlocked paths, then the locked ones; the single flag puts
                // all matches on one side.
                return locked_ ? std::make_tuple(Paths{}, found) : std::make_tuple(found, Paths{});
            });
        service_->registerMethod("Unlock").onInterface(service).implementedAs(
            [this](const Paths& paths) {
                std::lock_guard guard(lock_);
                // A locked store unlocks nothing and names a prompt instead. Otherwise the paths
                // come back as given, and "/" means that no prompt is needed.
                if (locked_)
                    return std::make_tuple(Paths{},
                                           sdbus::ObjectPath("/org/freedesktop/secrets/prompt/1"));
                return std::make_tuple(paths, sdbus::ObjectPath("/"));
            });
        service_->registerMethod("GetSecrets")
            .onInterface(service)
            .implementedAs([this](const Paths& paths, const sdbus::ObjectPath& session) {
                std::lock_guard guard(lock_);
                if (locked_) throw sdbus::Error("org.freedesktop.Secret.Error.IsLocked", "locked");
                std::map<sdbus::ObjectPath, Secret> secrets;
                // A path that matches no item is left out of the reply rather than failing the
                // call, and one asked for twice gives one entry.
                for (std::size_t i = 0; i < items_.size(); ++i)
                    for (const auto& path : paths)
                        if (path == itemPath(i))
                            secrets[path] = Secret(session, std::vector<std::uint8_t>{},
                                                   items_[i].secret, std::string("text/plain"));
                return secrets;
            });
        service_->registerMethod("ReadAlias")
            .onInterface(service)
            .implementedAs([](const std::string& name) {
                return sdbus::ObjectPath(name == "default" ? kCollection : "/");
            });
        service_->finishRegistration();

        collection_ = sdbus::createObject(*connection_, kCollection);
        collection_->registerMethod("CreateItem")
            .onInterface("org.freedesktop.Secret.Collection")
            .implementedAs([this](const std::map<std::string, sdbus::Variant>& properties,
                                  const Secret& secret, bool replace) {
                std::lock_guard guard(lock_);
                if (locked_)
                    return std::make_tuple(sdbus::ObjectPath("/"),
                                           sdbus::ObjectPath("/org/freedesktop/secrets/prompt/1"));
                Item item;
                item.attributes =
                    properties.at("org.freedesktop.Secret.Item.Attributes").get<Attributes>();
                // Field 2 is the value, after the session path and the parameters. The content
                // type is not kept.
                item.secret = std::get<2>(secret);
                // Replacing needs equal attribute sets, unlike the subset match of SearchItems,
                // and keeps the item's position and so its path. Without replace, a duplicate is
                // appended.
                for (std::size_t i = 0; i < items_.size(); ++i)
                    if (replace && items_[i].attributes == item.attributes) {
                        items_[i] = item;
                        return std::make_tuple(itemPath(i), sdbus::ObjectPath("/"));
                    }
                items_.push_back(item);
                return std::make_tuple(itemPath(items_.size() - 1), sdbus::ObjectPath("/"));
            });
        collection_->finishRegistration();
        connection_->requestName("org.freedesktop.secrets");
        connection_->enterEventLoopAsync();
    }

    // Ends the loop thread first, so no handler runs while the members are destroyed.
    ~StandInSecretService() { connection_->leaveEventLoop(); }
    StandInSecretService(const StandInSecretService&) = delete;
    StandInSecretService& operator=(const StandInSecretService&) = delete;

    void setLocked(bool locked) {
        std::lock_guard guard(lock_);
        locked_ = locked;
    }
    // The secrets held, in the order they were stored.
    std::vector<std::string> secrets() {
        std::lock_guard guard(lock_);
        std::vector<std::string> result;
        for (const auto& item : items_) result.emplace_back(item.secret.begin(), item.secret.end());
        return result;
    }
    // Numbering starts again at 1 afterwards, so a path given out earlier can come to name a new
    // item.
    void forgetEverything() {
        std::lock_guard guard(lock_);
        items_.clear();
    }

  private:
    static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
    struct Item {
        Attributes attributes;
        std::vector<std::uint8_t> secret;
    };
    static sdbus::ObjectPath itemPath(std::size_t index) {
        return sdbus::ObjectPath(std::string(kCollection) + "/" + std::to_string(index + 1));
    }

    std::mutex lock_;
    std::vector<Item> items_;
    bool locked_ = false;
    // Declared before the objects registered on it, so it is destroyed after them.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> service_;
    std::unique_ptr<sdbus::IObject> collection_;
};

}  // namespace testsupport
