#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <vector>

#include "pane/STVBackupSettingsTab.h"
#include "pane/STVDeviceErrorObserver.h"
#include "pane/STVViewControllerBase.h"

class QMessageBox;
class QPushButton;
class QStackedWidget;
class QTabBar;
class STVPreferencesContentController;

class STVPreferencesContentControllerDelegate {
  public:
    virtual ~STVPreferencesContentControllerDelegate() = default;
    // The selected tab changed, and so the wanted height.
    virtual void viewOfPreferencesContentControllerDidChanged(
        STVPreferencesContentController& controller) = 0;
};

// The screen of a logged-in account: four tabs (status, backup settings, bandwidth, account),
// a logout and a help button. Only the selected tab is active; the backup tab may hold up a
// change of tab (its answer can come later). The agent's device errors show as alerts, one at a
// time. Every preparation for display makes four new tab screens.
class STVPreferencesContentController : public STVViewControllerBase,
                                        public STVDeviceErrorObserverDelegate,
                                        public STVBackupSettingsShouldChangeTabReplyReceiver,
                                        public STVBackupSettingsTabViewControllerDelegate {
  public:
    enum Tab { kStatusTab = 0, kBackupSettingsTab = 1, kBandwidthTab = 2, kAccountTab = 3 };
    // Room for the logout and help buttons below the tabs.
    static constexpr int kButtonRowHeight = 26;
    static constexpr MainQueue::Clock::duration kAlertDelay = std::chrono::milliseconds(200);

    STVPreferencesContentController();
    ~STVPreferencesContentController() override;

    void setDelegate(STVPreferencesContentControllerDelegate* delegate) { delegate_ = delegate; }

    void becomeActive() override;
    void becomeNotActive() override;
    void prepareToReuse() override;
    double preferedHeight() const override;
    int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) override;

    // The tab screens in tab order; empty until the first preparation.
    const std::vector<STVViewController*>& viewControllers() const { return viewControllers_; }
    STVBackupSettingsTab* backupSettingsTabViewController() const { return backupTab_.get(); }
    STVViewController* viewControllerForSelectedTab() const;
    int selectedTabIndex() const { return selectedIndex_; }
    // As a click on the tab: the backup tab may refuse or answer later.
    void selectTabViewItemAtIndex(int index);
    QTabBar* tabBar() const { return tabBar_; }
    QPushButton* logoutButton() const { return logoutButton_; }
    QMessageBox* currentAlert() const;

    void logoutButtonClicked();
    void helpButtonClicked();

    void shouldChangeTab(bool change) override;
    void nextError(const std::optional<STVError>& error, STVDeviceErrorObserver& observer,
                   bool retriable) override;
    void viewOfBackupSettingsTabViewControllerDidChanged(STVBackupSettingsTab& tab) override;

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    void initializeControllers();
    bool shouldSelectTab(int index);
    void tabBarChanged(int index);
    void beginSheetModalSelector();
    void alertDidEnd(int code);
    void closeCurrentAlert();

    STVDeviceErrorObserver errorObserver_;
    std::vector<std::unique_ptr<STVViewController>> ownedTabs_;
    std::unique_ptr<STVBackupSettingsTab> backupTab_;
    std::vector<STVViewController*> viewControllers_;
    QTabBar* tabBar_ = nullptr;
    QStackedWidget* tabView_ = nullptr;
    std::vector<QWidget*> contentViews_;
    QPushButton* logoutButton_ = nullptr;
    QPushButton* helpButton_ = nullptr;
    int selectedIndex_ = -1;
    int tabIndexToSelectAfterReply_ = -1;
    STVPreferencesContentControllerDelegate* delegate_ = nullptr;
    bool isEverPrepared_ = false;
    QPointer<QMessageBox> currentAlert_;
    std::optional<STVError> currentError_;
    bool currentRetriable_ = false;
    bool currentAlertShowed_ = false;
    std::unique_ptr<MainQueue::Timer> alertTimer_;
};
