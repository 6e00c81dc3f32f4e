/*
 * Swaps whole screens in and out of one frame view and makes the window fit the one on show.
 * Status notifications, activation and reuse go through changeCurrentVisibleContollerAnimated,
 * which asks viewControllerForStatus for a screen; showLogin and showSignUp name theirs directly.
 * Both ways end in updateCurrentVisibleViewController, the one place that changes currentVisible_.
 * That pointer owns nothing, as the screens are held by the unique_ptr members. Status changes are
 * followed only between becomeActive and becomeNotActive.
 */
#include "pane/STVMainViewController.h"

#include "pane/IUserConnector.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVDaemonUnavailableViewController.h"
#include "pane/STVFirstStartViewController.h"
#include "pane/STVFrameView.h"
#include "pane/STVLoginViewController.h"
#include "pane/STVSignUpViewController.h"
#include "pane/WindowHeightAnimation.h"

STVMainViewController::STVMainViewController(std::string bundle) {
    // Set before the screens are made, so that the bundle is already known while they are
    // constructed.
    facade().resourceProvider().setMainBundle(std::move(bundle));
    windowHeight_ = std::make_unique<WindowHeightAnimation>(facade().mainQueue());
    daemonUnavailableViewController_ = std::make_unique<STVDaemonUnavailableViewController>();
    loginViewController_ = std::make_unique<STVLoginViewController>();
    firstTimeViewController_ = std::make_unique<STVFirstStartViewController>();
    signUpController_ = std::make_unique<STVSignUpViewController>();
    firstTimeViewController_->setDelegate(this);
    loginViewController_->setDelegate(this);
    signUpController_->setDelegate(this);
    contentController_ = std::make_unique<STVPreferencesContentController>();
    contentController_->setDelegate(this);
}

STVMainViewController::~STVMainViewController() {
    stopToObserveUserConnectorNotifications();
}

std::unique_ptr<QWidget> STVMainViewController::loadView() {
    return std::make_unique<STVFrameView>([this] { placeCurrentVisibleView(); });
}

void STVMainViewController::showLogin() {
    updateCurrentVisibleViewController(loginViewController_.get(), true);
}

void STVMainViewController::showSignUp() {
    // No status leads to the sign-up screen, so the next status change followed here replaces it
    // with the screen for that status.
    updateCurrentVisibleViewController(signUpController_.get(), true);
}

void STVMainViewController::viewOfPreferencesContentControllerDidChanged(
    STVPreferencesContentController& controller) {
    // When the content screen is already on show, this takes the same-screen branch and only
    // refits the frame and the window.
    if (&controller == contentController_.get() && isActive())
        changeCurrentVisibleContollerAnimated(true);
}

void STVMainViewController::startToObserveUserConnectorNotifications() {
    const IUserConnector* connector = userConnector();
    statusObservation_.start({kIUserConnectorStatusChangedNotification}, connector,
                             [this](const platform::Notification&) {
                                 // Guards against a notification delivered after the stop, which
                                 // must not switch screens on an inactive pane.
                                 if (statusObservation_.isObserving())
                                     changeCurrentVisibleContollerAnimated(true);
                             });
}

void STVMainViewController::stopToObserveUserConnectorNotifications() {
    statusObservation_.stop();
}

STVViewController* STVMainViewController::viewControllerForStatus(uint64_t status) const {
    switch (status) {
        case kUserConnectorStatusNoAgent:
            return daemonUnavailableViewController_.get();
        case kUserConnectorStatusLoggedOut:
            if (isNeedToShowFirstScreen()) return firstTimeViewController_.get();
            return loginViewController_.get();
        // The same object as the login shown for logged out, so going from 1 to 2 there keeps the
        // view and the typed text: prepareToReuse is not called.
        case kUserConnectorStatusLoggingIn:
            return loginViewController_.get();
        default:
            return contentController_.get();
    }
}

void STVMainViewController::changeCurrentVisibleContollerAnimated(bool animated) {
    updateCurrentVisibleViewController(viewControllerForStatus(userConnector()->status()),
                                       animated);
}

void STVMainViewController::updateCurrentVisibleViewController(STVViewController* screen,
                                                               bool animated) {
    if (screen == nullptr) return;
    if (screen == currentVisible_) {
        screen->view()->setGeometry(frameForViewControllerView(screen));
        adjustWindowFrameForViewController(screen, animated);
    } else {
        if (currentVisible_) {
            currentVisible_->deactivate();
            currentVisible_->view()->hide();
            // Detached rather than deleted, since the same controller may be shown again.
            currentVisible_->view()->setParent(nullptr);
        }
        // Comes before the height is read below, as preparing a screen can change its preferred
        // height: the content screen rebuilds its tabs and picks one.
        screen->prepareToReuse();
        QWidget* screenView = screen->view();
        screenView->setParent(view());
        screenView->setGeometry(frameForViewControllerView(screen));
        screenView->show();
        adjustWindowFrameForViewController(screen, animated);
        currentVisible_ = screen;
    }
    // currentVisible_ equals `screen` after either branch, so it is not null here.
    if (isActive()) currentVisible_->activate();
}

QRect STVMainViewController::frameForViewControllerView(STVViewController* screen) {
    if (screen == nullptr) return view()->rect();
    return STVFrameView::topAligned(view()->rect(), screen->preferedHeight());
}

void STVMainViewController::adjustWindowFrameForViewController(STVViewController* screen,
                                                               bool animated) {
    QWidget* mainView = view();
    // Without a parent the main view is not yet inside a window that could be resized.
    if (screen == nullptr || mainView->parentWidget() == nullptr) return;
    double height = screen->preferedHeight();
    // A screen with no preferred height leaves the window as it is.
    if (height == kNoPreferredHeight) return;
    // The main view is the window's whole content, which grows or shrinks at its bottom edge.
    QWidget& window = *mainView->window();
    if (animated) {
        windowHeight_->animateHeight(window, static_cast<int>(height));
    } else {
        windowHeight_->setHeight(window, static_cast<int>(height));
    }
}

void STVMainViewController::placeCurrentVisibleView() {
    if (currentVisible_)
        currentVisible_->view()->setGeometry(frameForViewControllerView(currentVisible_));
}

void STVMainViewController::becomeActive() {
    // The status is read afresh, because changes during the inactive time were not followed; the
    // observation started below covers what comes later.
    changeCurrentVisibleContollerAnimated(false);
    if (currentVisible_) currentVisible_->activate();
    startToObserveUserConnectorNotifications();
}

void STVMainViewController::becomeNotActive() {
    // Stopped first, so that no status change can bring in another screen while the current one is
    // being deactivated.
    stopToObserveUserConnectorNotifications();
    if (currentVisible_) currentVisible_->deactivate();
}

void STVMainViewController::prepareToReuse() {
    changeCurrentVisibleContollerAnimated(false);
}

double STVMainViewController::preferedHeight() const {
    return currentVisible_ ? currentVisible_->preferedHeight() : kNoPreferredHeight;
}

int STVMainViewController::shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver* pane) {
    return currentVisible_ ? currentVisible_->shouldUnselectPreferencePane(pane)
                           : STVViewController::shouldUnselectPreferencePane(pane);
}
