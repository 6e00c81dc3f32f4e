#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace platform {

class NotificationCenter;
namespace ipc {
class BusConnection;
}  // namespace ipc

// Tells the process that the computer is about to sleep, has woken or is about to power off,
// from the login manager's (logind) PrepareForSleep and PrepareForShutdown signals on the system
// bus. For each kind of announcement it hears it holds a "delay" inhibitor, so that the system
// waits while the observers stop their work: they run inside the post, on this object's own bus
// thread, and the inhibitor is released once the post has returned. It is taken again after a
// wake, or after a power-off that was called off. The notifications name no object.
class SystemPowerEvents {
  public:
    static constexpr const char* kWillSleepNotification = "SystemWillSleep";
    static constexpr const char* kDidWakeNotification = "SystemDidWake";
    static constexpr const char* kWillPowerOffNotification = "SystemWillPowerOff";
    // Which announcements to hear: a bit set.
    enum class Event : unsigned { Sleep = 1, PowerOff = 2 };

    // The centre programs observe for these notifications (one per process, like the default
    // centre).
    static NotificationCenter& workspaceCenter();

    // Where the INFO lines go (the program hands in its logger); standard error until set.
    using Log = std::function<void(const std::string& line)>;
    static void setLog(Log log);

    // Starts hearing the login manager on the system bus; posts into `center`. `who` and `why`
    // go to the inhibitors. Without a reachable login manager: logs one INFO line and returns an
    // object that does nothing.
    static std::unique_ptr<SystemPowerEvents> start(unsigned events, std::string who,
                                                    std::string why,
                                                    NotificationCenter& center = workspaceCenter());
    // The same on the bus that `connect` connects to (throwing sdbus::Error when it cannot).
    using Connect = std::function<std::unique_ptr<sdbus::IConnection>()>;
    static std::unique_ptr<SystemPowerEvents> start(Connect connect, unsigned events,
                                                    std::string who, std::string why,
                                                    NotificationCenter& center = workspaceCenter());

    ~SystemPowerEvents();  // stops hearing, releases any inhibitor, joins its thread
    SystemPowerEvents(const SystemPowerEvents&) = delete;
    SystemPowerEvents& operator=(const SystemPowerEvents&) = delete;

  private:
    explicit SystemPowerEvents(std::shared_ptr<ipc::BusConnection> bus);

    std::shared_ptr<ipc::BusConnection> bus_;  // none: the object does nothing
};

}  // namespace platform
