#include "platform/SystemPowerEvents.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <mutex>

#include "platform/FileDescriptor.h"
#include "platform/LoginManager.h"
#include "platform/NotificationCenter.h"
#include "platform/ipc/BusConnection.h"

namespace platform {

namespace {

std::mutex logMutex;
SystemPowerEvents::Log& logFunction() {
    static SystemPowerEvents::Log log;
    return log;
}

void logInfo(const std::string& line) {
    std::lock_guard lock(logMutex);
    if (logFunction()) {
        logFunction()(line);
    } else {
        std::fprintf(stderr, "[INFO] %s\n", line.c_str());
    }
}

// One kind of announcement: its inhibitor and what it posts.
struct Announcement {
    const char* what;    // the inhibitor's kind
    const char* before;  // posted when the signal says it is about to happen
    const char* after;   // posted when the signal says it is over; nullptr: nothing
    FileDescriptor inhibitor;
};

// Lives on the bus thread: made there, used only there, and released there when the connection
// closes.
struct Hearing {
    std::string who;
    std::string why;
    NotificationCenter& center;
    std::unique_ptr<sdbus::IProxy> manager;
    Announcement sleep{"sleep",
                       SystemPowerEvents::kWillSleepNotification,
                       SystemPowerEvents::kDidWakeNotification,
                       {}};
    Announcement shutdown{"shutdown", SystemPowerEvents::kWillPowerOffNotification, nullptr, {}};

    void hold(Announcement& announcement) {
        try {
            announcement.inhibitor =
                loginManager::inhibit(*manager, {announcement.what, who, why, "delay"});
        } catch (const sdbus::Error& error) {
            logInfo(std::string("The login manager gave no \"") + announcement.what +
                    "\" inhibitor, so the system will not wait for " + who + ": " +
                    error.getMessage());
        }
    }

    // The proxy goes first: its handlers use the announcements.
    void stop() {
        manager.reset();
        sleep.inhibitor.reset();
        shutdown.inhibitor.reset();
    }

    void hear(const char* signal, Announcement& announcement) {
        manager->uponSignal(signal)
            .onInterface(loginManager::kManagerInterface)
            .call([this, &announcement](bool starting) {
                if (starting) {
                    // The observers stop their work inside the post; then the system may go on.
                    center.post(announcement.before);
                    announcement.inhibitor.reset();
                } else {
                    // Held again before the observers start their work anew.
                    hold(announcement);
                    if (announcement.after) center.post(announcement.after);
                }
            });
    }
};

}  // namespace

NotificationCenter& SystemPowerEvents::workspaceCenter() {
    // Never destroyed: observers that go while the process exits still remove themselves.
    static auto* center = new NotificationCenter;
    return *center;
}

void SystemPowerEvents::setLog(Log log) {
    std::lock_guard lock(logMutex);
    logFunction() = std::move(log);
}

std::unique_ptr<SystemPowerEvents> SystemPowerEvents::start(unsigned events, std::string who,
                                                            std::string why,
                                                            NotificationCenter& center) {
    return start([] { return sdbus::createSystemBusConnection(); }, events, std::move(who),
                 std::move(why), center);
}

std::unique_ptr<SystemPowerEvents> SystemPowerEvents::start(Connect connect, unsigned events,
                                                            std::string who, std::string why,
                                                            NotificationCenter& center) {
    const std::string notHeard = "Sleep, wake and power-off are not announced to " + who + ": ";
    auto bus = ipc::BusConnection::open("SystemPowerEvents", std::move(connect));
    if (!bus) {
        logInfo(notHeard + "no system bus");
        return std::unique_ptr<SystemPowerEvents>(new SystemPowerEvents(nullptr));
    }
    auto hearing = std::make_shared<Hearing>(Hearing{who, why, center});
    bus->setHandlers([hearing] { hearing->stop(); },
                     [who] {
                         logInfo("The system bus went away: " + who +
                                 " no longer hears of sleep, wake and power-off");
                     });
    std::string absent = "the bus did not answer";
    bus->performAndWait([&](sdbus::IConnection& connection) {
        auto owner = ipc::BusConnection::nameOwner(connection, loginManager::kService);
        if (!owner || owner->empty()) {
            if (owner) absent = "no login manager";
            return;
        }
        const bool sleep = events & static_cast<unsigned>(Event::Sleep);
        const bool powerOff = events & static_cast<unsigned>(Event::PowerOff);
        try {
            hearing->manager =
                sdbus::createProxy(connection, loginManager::kService, loginManager::kObjectPath);
            if (sleep) hearing->hear("PrepareForSleep", hearing->sleep);
            if (powerOff) hearing->hear("PrepareForShutdown", hearing->shutdown);
            hearing->manager->finishRegistration();
        } catch (const sdbus::Error& error) {
            absent = error.getMessage();
            return;
        }
        absent.clear();
        if (sleep) hearing->hold(hearing->sleep);
        if (powerOff) hearing->hold(hearing->shutdown);
    });
    if (!absent.empty()) {
        logInfo(notHeard + absent);
        bus->close();
        bus.reset();
    }
    return std::unique_ptr<SystemPowerEvents>(new SystemPowerEvents(std::move(bus)));
}

SystemPowerEvents::SystemPowerEvents(std::shared_ptr<ipc::BusConnection> bus)
    : bus_(std::move(bus)) {}

SystemPowerEvents::~SystemPowerEvents() {
    // The teardown on the bus thread drops the manager's proxy and with it the inhibitors.
    if (bus_) bus_->close();
}

}  // namespace platform
