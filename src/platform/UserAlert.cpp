#include "platform/UserAlert.h"

#include "platform/SerialQueue.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <system_error>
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

// One queue of its own, made after the logger and therefore drained before the logger goes at
// exit: a notice still on its way never touches what static destruction took away, as a
// detached thread would.
static SerialQueue& alertQueue() {
    static SerialQueue queue("UserAlert");
    return queue;
}

void UserAlert::post(const Alert& alert, std::function<void(bool delivered)> completion) {
    alertQueue().async([alert, completion] {
        bool delivered = deliver(alert);
        if (completion) completion(delivered);
    });
}

void UserAlert::waitForPostedAlerts() {
    alertQueue().sync([] {});
}

}  // namespace platform
