#include "platform/PowerAssertion.h"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

namespace platform {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(5);

std::unique_ptr<PowerAssertion> inhibitSystemSleep(const std::string& name) {
    auto connection = sdbus::createSystemBusConnection();
    auto proxy =
        sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
    sdbus::UnixFd inhibitor;
    proxy->callMethod("Inhibit")
        .onInterface("org.freedesktop.login1.Manager")
        .withTimeout(kCallTimeout)
        .withArguments(std::string("idle:sleep"), std::string("Stovari"), name,
                       std::string("block"))
        .storeResultsTo(inhibitor);
    if (!inhibitor.isValid()) return nullptr;
    FileDescriptor fd(fcntl(inhibitor.get(), F_DUPFD_CLOEXEC, 0));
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
