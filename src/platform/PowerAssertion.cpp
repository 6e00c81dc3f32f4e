#include "platform/PowerAssertion.h"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

namespace platform {

std::unique_ptr<PowerAssertion> PowerAssertion::create(Kind kind, const std::string& name) {
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto proxy =
            sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
        sdbus::UnixFd inhibitor;
        proxy->callMethod("Inhibit")
            .onInterface("org.freedesktop.login1.Manager")
            .withTimeout(std::chrono::seconds(5))
            .withArguments(std::string(kind == Kind::NoIdleSleep ? "sleep" : "idle"),
                           std::string("Stovari"), name, std::string("block"))
            .storeResultsTo(inhibitor);
        if (!inhibitor.isValid()) return nullptr;
        FileDescriptor fd(fcntl(inhibitor.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd.isOpen()) return nullptr;
        return std::make_unique<PowerAssertion>(std::move(fd));
    } catch (const sdbus::Error&) {
        return nullptr;
    }
}

}  // namespace platform
