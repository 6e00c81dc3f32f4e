/*
 * Asks the login manager over the system bus for its idle hint and turns the hint's start time
 * into an elapsed time. Creation makes one trial query, so an object is handed out only if that
 * query was answered. Each later query makes a fresh blocking call, and D-Bus errors become an
 * empty result instead of leaving as exceptions.
 */
#include "platform/IdleTime.h"

#include <sdbus-c++/sdbus-c++.h>
#include <time.h>

#include <chrono>
#include <map>
#include <string>

#include "platform/LoginManager.h"

namespace platform {

namespace {

using loginManager::kManagerInterface;
using loginManager::kObjectPath;
using loginManager::kService;
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Asked once a second from the main thread: a login manager slower than this counts as absent.
constexpr auto kCallTimeout = std::chrono::milliseconds(500);

// Must be the clock the login manager stamps its monotonic property with, or the subtraction in
// nanoseconds() means nothing. For example, 5 s and 250,000,000 ns give 5,250,000.
std::uint64_t monotonicMicroseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

std::unique_ptr<IdleTime> IdleTime::create() {
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*connection, kService, kObjectPath);
        std::unique_ptr<IdleTime> idle(new IdleTime(std::move(connection), std::move(proxy)));
        // Tests whether there is an answer, not its value: 0 for a user who is active still
        // passes.
        if (!idle->nanoseconds()) return nullptr;
        return idle;
    } catch (const sdbus::Error&) {
        return nullptr;
    }
}

IdleTime::IdleTime(std::unique_ptr<sdbus::IConnection> connection,
                   std::unique_ptr<sdbus::IProxy> proxy)
    : connection_(std::move(connection)), proxy_(std::move(proxy)) {}

IdleTime::~IdleTime() {
    // The proxy uses the connection, so it goes first.
    proxy_.reset();
    connection_.reset();
}

std::optional<std::uint64_t> IdleTime::nanoseconds() {
    try {
        std::map<std::string, sdbus::Variant> properties;
        // Fetching all properties in one call takes the hint and its start time from the same
        // reply.
        proxy_->callMethod("GetAll")
            .onInterface(kPropertiesInterface)
            .withTimeout(kCallTimeout)
            .withArguments(std::string(kManagerInterface))
            .storeResultsTo(properties);
        auto hint = properties.find("IdleHint");
        auto since = properties.find("IdleSinceHintMonotonic");
        if (hint == properties.end() || since == properties.end()) return std::nullopt;
        if (!hint->second.get<bool>()) return 0;
        // A variant holding another type throws sdbus::Error, which ends in the handler below.
        std::uint64_t idleSince = since->second.get<std::uint64_t>();
        std::uint64_t now = monotonicMicroseconds();
        // The comparison keeps the unsigned difference from wrapping when the start is not in the
        // past. A start of 2,000,000 and a now of 5,000,000 microseconds give 3,000,000,000 ns.
        return now > idleSince ? (now - idleSince) * 1000u : 0;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

}  // namespace platform
