#pragma once

#include <memory>
#include <string>

class STVClientAndDeviceManagersMediator;
class STVClientManager;
class STVDaemonConnection;
class STVDeviceManager;
namespace platform {
class SerialQueue;
class SystemPowerEvents;
}  // namespace platform

// The agent's application delegate: builds the long-lived managers at start-up, installs the
// user's launch agents when the agent's own is missing and marks the agent as meant to run.
class STVAppDelegate {
  public:
    STVAppDelegate();
    ~STVAppDelegate();
    STVAppDelegate(const STVAppDelegate&) = delete;
    STVAppDelegate& operator=(const STVAppDelegate&) = delete;

    // Builds the long-lived objects in order: the mediator, the client manager (which
    // restores a stored login), the device manager, the IPC server.
    void initialize();
    STVClientAndDeviceManagersMediator* mediator() const { return sMediator_.get(); }
    STVClientManager* clientManager() const;
    STVDeviceManager* deviceManager() const;
    // Writes the launch settings on a queue of its own: they are files with a durable
    // replacement each, and a first start would otherwise hold up the first login by that long.
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}

    // True when the user's copy of the agent's launch agent cannot be opened for reading.
    bool userNotHaveOwnPlists() const;
    // Copies the agent's and the menu's launch agents into the user's folder and makes the
    // menu's start at load and stay alive. Failures are ignored; the next start tries again.
    void addPlistsToUser();
    // Asks the user's service manager to start the drive's unit, without waiting for it; the
    // drive mounts itself once a login is reported. Not in a sandboxed installation.
    void loadDriveAgent();
    // Sets key of the property-list file at path to the value text denotes ("true"/"false"
    // are booleans, anything else a text). Answers whether the file was rewritten.
    static bool editPlist(const std::string& path, const std::string& key,
                          const std::string& value);

  private:
    std::unique_ptr<STVClientAndDeviceManagersMediator> sMediator_;
    // Empty while the agent runs without IPC.
    std::shared_ptr<STVDaemonConnection> daemonConnection_;
    // Drained when the delegate goes, so that no write is cut short by a clean stop.
    std::unique_ptr<platform::SerialQueue> launchSettingsQueue_;
    // Tells the devices that the computer sleeps and wakes; they stop before it sleeps.
    std::unique_ptr<platform::SystemPowerEvents> powerEvents_;
};
