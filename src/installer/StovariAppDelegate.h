#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class AuthorizationHelper;
class InstallerAlerts;
class InstallerChannel;
class InstallerInterfaceController;
class InstallerWindow;

// Runs one interactive installation: shows the window, has the setup engine run with
// administrator rights, shows what the engine reports and quits when it ends, whatever its
// outcome (the engine reports its own failures). When the rights cannot be had (no pkexec, or
// pkexec refused or dismissed) the alert says so before the window quits.
//
// Threads: the main thread (window, alerts), the installation thread (waits for the engine)
// and the listener thread (the engine's messages, one at a time). Quitting is allowed before
// and after the installation and through the cancel button, which leaves a running engine to
// itself.
class StovariAppDelegate : public QObject {
  public:
    // `enginePath` is the setup engine to run; `quit` ends the application.
    StovariAppDelegate(std::string enginePath, InstallerAlerts& alerts, std::function<void()> quit);
    ~StovariAppDelegate() override;

    // "-silentMode" with any value but "false" (or "NO", "0") means silent; absent means not.
    static bool silentModeFromArguments(const std::vector<std::string>& arguments);

    void applicationDidFinishLaunching(bool silentMode);
    void cancelInstallation();
    bool applicationShouldTerminate() const { return canQuitApplication_; }

    InstallerWindow& window() const { return *window_; }

  private:
    void beginInstallation();
    void startInstallation();
    void installationComplete();
    void showCriticalError(const std::string& label, const std::string& text);

    std::string enginePath_;
    InstallerAlerts& alerts_;
    std::function<void()> quit_;
    std::unique_ptr<InstallerWindow> window_;
    std::unique_ptr<InstallerInterfaceController> installerInterfaceController_;
    std::unique_ptr<AuthorizationHelper> authorizationHelper_;
    bool silentMode_ = false;
    std::atomic<bool> canQuitApplication_{true};
    std::thread installation_;
};
