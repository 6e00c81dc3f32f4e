#include "platform/PowerAssertion.h"

#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>

#include "platform/LoginManager.h"

namespace platform {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(5);

// A connection to a bus with a proxy of the one service asked there. Calls on it are made one
// at a time.
struct Bus {
    std::mutex lock;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
};

// The connection to one bus, opened at the first assertion and kept for the process's life:
// opening one is a handshake with the bus (and a connection that a proxy owns brings a thread of
// its own), too much for every backup operation. It is opened anew when it was lost or when the
// bus's address changed.
class KeptBus {
  public:
    using Opener = std::unique_ptr<sdbus::IConnection> (*)();

    KeptBus(Opener open, const char* service, const char* path)
        : open_(open), service_(service), path_(path) {}

    std::shared_ptr<Bus> get(const std::string& address) {
        std::lock_guard guard(lock_);
        if (!bus_ || address != address_) {
            bus_.reset();
            auto made = std::make_shared<Bus>();
            made->connection = open_();
            made->proxy = sdbus::createProxy(*made->connection, service_, path_);
            bus_ = std::move(made);
            address_ = address;
        }
        return bus_;
    }

    // After `error` on `bus`: an error of the connection itself (closed, reset), not an answer
    // of the bus or of a service, has the next try open a new one.
    void failed(const std::shared_ptr<Bus>& bus, const sdbus::Error& error) {
        const auto& name = error.getName();
        if (name.rfind("System.Error.", 0) != 0 &&
            name != "org.freedesktop.DBus.Error.Disconnected")
            return;
        std::lock_guard guard(lock_);
        if (bus_ == bus) bus_.reset();
    }

  private:
    Opener open_;
    const char* service_;
    const char* path_;
    std::mutex lock_;
    std::shared_ptr<Bus> bus_;
    std::string address_;
};

std::unique_ptr<PowerAssertion> inhibitSystemSleep(const std::string& name) {
    static KeptBus kept([] { return sdbus::createSystemBusConnection(); }, loginManager::kService,
                        loginManager::kObjectPath);
    auto bus = kept.get("");
    FileDescriptor fd;
    try {
        std::lock_guard guard(bus->lock);
        fd = loginManager::inhibit(*bus->proxy, {"idle:sleep", "Stovari", name, "block"});
    } catch (const sdbus::Error& error) {
        kept.failed(bus, error);
        throw;
    }
    if (!fd.isOpen()) return nullptr;
    return std::make_unique<PowerAssertion>(std::move(fd));
}

std::unique_ptr<PowerAssertion> inhibitScreenSaver(const std::string& name) {
    static KeptBus kept([] { return sdbus::createSessionBusConnection(); },
                        "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    auto bus = kept.get(address ? address : "");
    std::uint32_t cookie = 0;
    try {
        std::lock_guard guard(bus->lock);
        bus->proxy->callMethod("Inhibit")
            .onInterface("org.freedesktop.ScreenSaver")
            .withTimeout(kCallTimeout)
            .withArguments(std::string("Stovari"), name)
            .storeResultsTo(cookie);
    } catch (const sdbus::Error& error) {
        kept.failed(bus, error);
        throw;
    }
    // Screen savers drop an inhibition whose connection closes: the inhibition holds the
    // connection it was made on.
    return std::make_unique<PowerAssertion>([bus, cookie] {
        try {
            std::lock_guard guard(bus->lock);
            bus->proxy->callMethod("UnInhibit")
                .onInterface("org.freedesktop.ScreenSaver")
                .withTimeout(kCallTimeout)
                .withArguments(cookie);
        } catch (const sdbus::Error&) {
            // Gone with its service or its connection; either way the inhibition is over.
        }
    });
}

}  // namespace

std::unique_ptr<PowerAssertion> PowerAssertion::create(Kind kind, const std::string& name) {
    try {
        return kind == Kind::NoIdleSleep ? inhibitSystemSleep(name) : inhibitScreenSaver(name);
    } catch (const sdbus::Error&) {
        return nullptr;
    }
}

PowerAssertion::~PowerAssertion() {
    if (release_) release_();
}

}  // namespace platform
