#pragma once

#include <string>
#include <vector>

#include "pane/MainQueue.h"
#include "pane/ProgramRunner.h"
#include "pane/STVUserUnits.h"
#include "pane/STVViewControllerBase.h"
#include "platform/NotificationCenter.h"

class QLabel;
class QPushButton;
class STVTextFieldWithHandCursor;

// The screen shown while no agent answers. When no agent holds the user's name, it restarts the
// user's agent and virtual drive, and the tray app when it is not running, through their user
// units of the service manager; while an agent holds the name but has not answered yet, it says
// that Stovari is busy and offers no restart, since the agent runs. Either way it offers the
// support page, a support e-mail and the web site. The screen changes by itself once the agent
// answers or announces itself. Where no service manager runs for the user, it says so.
class STVDaemonUnavailableViewController : public STVViewControllerBase {
  public:
    static constexpr const char* kAgentUnit = STVUserUnits::kAgentUnit;
    static constexpr const char* kDriveUnit = STVUserUnits::kDriveUnit;
    static constexpr const char* kMenuUnit = STVUserUnits::kMenuUnit;
    static constexpr MainQueue::Clock::duration kButtonDisabledFor = std::chrono::seconds(3);
    static constexpr const char* kNotRunningTitle = "Stovari is not running";
    static constexpr const char* kBusyTitle = "Stovari is busy";
    // What the screen says where no service manager answers: how to start the agent by hand,
    // by the installed program's full path (it is not on PATH).
    static std::string noServiceManagerText();

    void showHelp();
    // Restarts; the button stays disabled for 3 s.
    void startAgent();
    void enabledStartAgentButton();
    double preferedHeight() const override { return 216; }

    QPushButton* startButton() const { return startButton_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* noticeLabel() const { return noticeLabel_; }
    STVTextFieldWithHandCursor* emailLink() const { return emailLink_; }
    STVTextFieldWithHandCursor* siteLink() const { return siteLink_; }

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;
    void becomeActive() override;
    void becomeNotActive() override;

  private:
    ProgramResult systemctl(std::vector<std::string> arguments) const;
    // Whether the user's service manager answers systemctl at all.
    bool serviceManagerAnswers() const;
    // Busy or not running, as the connector last learnt.
    void showAgentState();

    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    STVTextFieldWithHandCursor* emailLink_ = nullptr;
    STVTextFieldWithHandCursor* siteLink_ = nullptr;
    std::unique_ptr<MainQueue::Timer> enableTimer_;
    platform::NotificationCenter::Observation statusObservation_;
};
