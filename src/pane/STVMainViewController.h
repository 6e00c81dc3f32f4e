#pragma once

#include <QRect>
#include <memory>

#include "pane/ILoginSignUpSwitcher.h"
#include "pane/STVPreferencesContentController.h"
#include "pane/STVViewControllerBase.h"
#include "platform/NotificationCenter.h"

class STVDaemonUnavailableViewController;
class STVFirstStartViewController;
class STVLoginViewController;
class STVSignUpViewController;
class WindowHeightAnimation;

// Shows exactly one screen of the settings window, chosen by the connector's status: the agent
// is not there (0), the login (1 logged out, 2 logging in; the first-start screen for 1 when it
// is wanted), the logged-in content (3 and anything else). While active it follows every status
// change, and keeps the window's height equal to the visible screen's, the top edge fixed; the
// changes of height that come while it is active are animated.
// Every screen is made once, with this controller.
class STVMainViewController : public STVViewControllerBase,
                              public STVPreferencesContentControllerDelegate,
                              public ILoginSignUpSwitcher {
  public:
    // `bundle`: the folder of the product's data, for the screens' resources.
    explicit STVMainViewController(std::string bundle);
    ~STVMainViewController() override;

    void showLogin() override;
    void showSignUp() override;
    void viewOfPreferencesContentControllerDidChanged(
        STVPreferencesContentController& controller) override;

    void becomeActive() override;
    void becomeNotActive() override;
    void prepareToReuse() override;
    double preferedHeight() const override;
    int shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) override;

    // Off: a logged-out user sees the login screen.
    virtual bool isNeedToShowFirstScreen() const { return false; }

    STVViewController* currentVisibleViewController() const { return currentVisible_; }
    STVDaemonUnavailableViewController& daemonUnavailableViewController() const {
        return *daemonUnavailableViewController_;
    }
    STVLoginViewController& loginViewController() const { return *loginViewController_; }
    STVFirstStartViewController& firstStartViewController() const {
        return *firstTimeViewController_;
    }
    STVSignUpViewController& signUpViewController() const { return *signUpController_; }
    STVPreferencesContentController& contentController() const { return *contentController_; }

    // The screen for a connector status.
    STVViewController* viewControllerForStatus(uint64_t status) const;
    void changeCurrentVisibleContollerAnimated(bool animated);
    void updateCurrentVisibleViewController(STVViewController* screen, bool animated);
    // The window takes the screen's height, in an animation when `animated`.
    void adjustWindowFrameForViewController(STVViewController* screen, bool animated);
    QRect frameForViewControllerView(STVViewController* screen);

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    void startToObserveUserConnectorNotifications();
    void stopToObserveUserConnectorNotifications();
    void placeCurrentVisibleView();

    std::unique_ptr<STVDaemonUnavailableViewController> daemonUnavailableViewController_;
    std::unique_ptr<STVSignUpViewController> signUpController_;
    std::unique_ptr<STVFirstStartViewController> firstTimeViewController_;
    std::unique_ptr<STVLoginViewController> loginViewController_;
    std::unique_ptr<STVPreferencesContentController> contentController_;
    STVViewController* currentVisible_ = nullptr;
    std::unique_ptr<WindowHeightAnimation> windowHeight_;
    platform::NotificationCenter::Observation statusObservation_;
};
