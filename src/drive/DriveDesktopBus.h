#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {
class RunLoop;
namespace ipc {
class BusConnection;
}
}  // namespace platform

// What the drive hears and asks on the user's session bus besides the agent: the settings'
// "changeStateSDriveDesktopIcon" signal (from any sender), and the question after an unmount
// from outside, asked as a desktop notification with the actions "Restore" and "No".
//
// The bus has a thread of its own; every answer is handed to the given run loop (the
// program's main loop), which never waits for the user or the bus.
class DriveDesktopBus {
  public:
    enum class Answer {
        Restore,
        No,        // "No", or the notification closed without an answer
        NotAsked,  // no notification server took the question
    };

    static constexpr const char* kAlertTitleText = "The Stovari (s) Drive was unmounted.";
    static constexpr const char* kAlertBodyText = "To restore access, click Restore";
    static constexpr const char* kAlertDefaultButtonText = "Restore";
    static constexpr const char* kAlertAlternateButtonText = "No";
    // The actions' keys in the notification.
    static constexpr const char* kRestoreAction = "restore";
    static constexpr const char* kNoAction = "no";

    // Nothing when no bus answers at `address` (empty: the session bus).
    static std::unique_ptr<DriveDesktopBus> open(platform::RunLoop& deliverOn,
                                                 const std::string& address = {});
    ~DriveDesktopBus();
    DriveDesktopBus(const DriveDesktopBus&) = delete;
    DriveDesktopBus& operator=(const DriveDesktopBus&) = delete;

    // Called on the delivery loop whenever the signal arrives; until the bus goes.
    void onDesktopIconChange(std::function<void()> handler);
    // Posts the question; `answered` runs once on the delivery loop. A question still open
    // when a new one is asked is withdrawn: its answer no longer counts.
    void askToRestore(std::function<void(Answer)> answered);

    struct State;

  private:
    explicit DriveDesktopBus(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};
