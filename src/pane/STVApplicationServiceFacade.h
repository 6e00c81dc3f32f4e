#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pane/ProgramRunner.h"
#include "pane/STVDaemonConnector.h"
#include "pane/STVResourceProvider.h"

class AccountInfoKeeper;
class ISupportBundle;
class STVBackupSettingsTab;
class MainQueue;

// The services every screen of the settings window shares: the one agent connector, the account
// info keeper, the resource provider, the main queue, and the desktop's tools (opening a page,
// running a program, making a support bundle). One shared instance, made on first use with the
// environment set up before; it must go (tearDown) before the Qt application object does.
// Main thread only.
class STVApplicationServiceFacade {
  public:
    using SupportBundleFactory = std::function<std::unique_ptr<ISupportBundle>(const std::string&)>;
    using BackupSettingsTabFactory = std::function<std::unique_ptr<STVBackupSettingsTab>()>;

    struct Environment {
        MainQueue* mainQueue = nullptr;                  // none: the Qt application's event loop
        STVDaemonConnector::Environment connector;       // its openURL opens every page
        ProgramRunner runProgram;                        // none: runProgram()
        SupportBundleFactory makeSupportBundle;          // none: the one zipped onto the desktop
        BackupSettingsTabFactory makeBackupSettingsTab;  // none: the tab with its wizard
    };

    // Takes effect at the next creation of the shared facade.
    static void setUp(Environment environment);
    static STVApplicationServiceFacade& sharedFacade();
    // Lets the shared facade go, with its connection to the agent.
    static void tearDown();

    ~STVApplicationServiceFacade();
    STVApplicationServiceFacade(const STVApplicationServiceFacade&) = delete;
    STVApplicationServiceFacade& operator=(const STVApplicationServiceFacade&) = delete;

    STVDaemonConnector& configConnector() { return *configConnector_; }
    STVResourceProvider& resourceProvider() { return resourceProvider_; }
    AccountInfoKeeper& accountInfoKeeper() { return *accountInfoKeeper_; }
    MainQueue& mainQueue() { return *mainQueue_; }

    void openURL(const std::string& url) const;
    ProgramResult runProgram(const std::vector<std::string>& argv) const;
    std::unique_ptr<ISupportBundle> makeSupportBundle(const std::string& name) const;
    std::unique_ptr<STVBackupSettingsTab> makeBackupSettingsTab();

  private:
    explicit STVApplicationServiceFacade(Environment environment);

    Environment environment_;
    std::unique_ptr<MainQueue> ownMainQueue_;
    MainQueue* mainQueue_;
    std::unique_ptr<STVDaemonConnector> configConnector_;
    STVResourceProvider resourceProvider_;
    std::unique_ptr<AccountInfoKeeper> accountInfoKeeper_;
};
