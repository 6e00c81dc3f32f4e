#include "platform/UserAlert.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kApplicationName = "Stovari";
// A server that does not answer within this time is taken as absent.
constexpr auto kCallTimeout = std::chrono::seconds(10);

bool deliver(const UserAlert::Alert& alert) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, kService, kObjectPath);
        std::vector<std::string> actions;
        if (!alert.buttonTitle.empty()) actions = {"default", alert.buttonTitle};
        std::map<std::string, sdbus::Variant> hints;
        const bool urgent =
            alert.level == UserAlert::Level::Caution || alert.level == UserAlert::Level::Stop;
        hints["urgency"] = sdbus::Variant(static_cast<uint8_t>(urgent ? 2 : 1));
        hints["suppress-sound"] = sdbus::Variant(true);
        const int32_t expireTimeout = alert.staysUntilAnswered ? 0 : -1;
        uint32_t id = 0;
        proxy->callMethod("Notify")
            .onInterface(kInterface)
            .withTimeout(kCallTimeout)
            .withArguments(std::string(kApplicationName), uint32_t{0}, std::string(), alert.header,
                           alert.message, actions, hints, expireTimeout)
            .storeResultsTo(id);
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace

void UserAlert::post(const Alert& alert, std::function<void(bool delivered)> completion) {
    try {
        std::thread([alert, completion] {
            bool delivered = deliver(alert);
            if (completion) completion(delivered);
        }).detach();
    } catch (const std::system_error&) {
        if (completion) completion(false);
    }
}

}  // namespace platform
