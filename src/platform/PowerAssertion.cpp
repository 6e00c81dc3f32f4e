#include "platform/PowerAssertion.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "platform/LoginManager.h"

namespace platform {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(5);

std::unique_ptr<PowerAssertion> inhibitSystemSleep(const std::string& name) {
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, loginManager::kService, loginManager::kObjectPath);
    FileDescriptor fd = loginManager::inhibit(*proxy, {"idle:sleep", "Stovari", name, "block"});
    if (!fd.isOpen()) return nullptr;
    return std::make_unique<PowerAssertion>(std::move(fd));
}

std::unique_ptr<PowerAssertion> inhibitScreenSaver(const std::string& name) {
    // Screen savers drop an inhibition whose connection closes, so the connection stays open
    // as long as the inhibition.
    std::shared_ptr<sdbus::IProxy> proxy =
        sdbus::createProxy(sdbus::createSessionBusConnection(), "org.freedesktop.ScreenSaver",
                           "/org/freedesktop/ScreenSaver");
    std::uint32_t cookie = 0;
    proxy->callMethod("Inhibit")
        .onInterface("org.freedesktop.ScreenSaver")
        .withTimeout(kCallTimeout)
        .withArguments(std::string("Stovari"), name)
        .storeResultsTo(cookie);
    return std::make_unique<PowerAssertion>([proxy, cookie] {
        try {
            proxy->callMethod("UnInhibit")
                .onInterface("org.freedesktop.ScreenSaver")
                .withTimeout(kCallTimeout)
                .withArguments(cookie);
        } catch (const sdbus::Error&) {
            // Gone with its service; closing the connection ends the inhibition anyway.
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
