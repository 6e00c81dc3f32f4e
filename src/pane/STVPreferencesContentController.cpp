/*
 * Runs a four-tab content screen with its log-out and help buttons, and shows device errors as
 * sheets. The tab bar and the page stack are separate widgets joined by tabBarChanged, so a tab
 * change can be refused before the page moves. prepareToReuse tears down the tab controllers and
 * builds them anew, while the frame views that hold them stay. Errors go from errorObserver_ to
 * nextError, wait on a timer and appear as a sheet, and alertDidEnd reports the choice back to the
 * observer. A tab is activated only when it is selected and this screen is active.
 */
#include "pane/STVPreferencesContentController.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include "pane/AccountInfoKeeper.h"
#include "pane/AccountInfoViewController.h"
#include "pane/BandwidthViewController.h"
#include "pane/DataStatusViewController.h"
#include "pane/IUserConnector.h"
#include "pane/STVAlert.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVErrorTool.h"
#include "pane/STVFrameView.h"
#include "pane/STVPaneLinks.h"

namespace {

constexpr int kMargin = 8;
constexpr int kSpacing = 6;
// The order must match viewControllers_ in initializeControllers, because one index serves the
// bar, the pages and the controllers.
const char* const kTabTitles[] = {"Status", "Backup settings", "Bandwidth", "Account"};

}  // namespace

STVPreferencesContentController::STVPreferencesContentController()
    : errorObserver_(deviceConnector()) {
    errorObserver_.setDelegate(this);
}

STVPreferencesContentController::~STVPreferencesContentController() {
    // Detached first, so the observer cannot call nextError on a half-destroyed object.
    errorObserver_.setDelegate(nullptr);
    alertTimer_.reset();
    // An alert still up goes without an answer.
    delete currentAlert_.data();
}

std::unique_ptr<QWidget> STVPreferencesContentController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(0);
    tabBar_ = new QTabBar;
    tabBar_->setExpanding(false);
    tabBar_->setDrawBase(false);
    tabView_ = new QStackedWidget;
    tabView_->setFrameShape(QFrame::StyledPanel);
    for (int i = 0; i < 4; ++i) {
        tabBar_->addTab(kTabTitles[i]);
        auto* content = new STVFrameView;
        contentViews_.push_back(content);
        tabView_->addWidget(content);
    }
    auto* tabRow = new QHBoxLayout;
    tabRow->addStretch();
    tabRow->addWidget(tabBar_);
    tabRow->addStretch();
    layout->addLayout(tabRow);
    layout->addWidget(tabView_, 1);
    layout->addSpacing(kSpacing);

    auto* buttons = new QHBoxLayout;
    logoutButton_ = new QPushButton("Log Out");
    helpButton_ = new QPushButton("Help");
    buttons->addWidget(logoutButton_);
    buttons->addStretch();
    buttons->addWidget(helpButton_);
    layout->addLayout(buttons);

    // Connected after the tabs are added, because adding the first one makes it current and would
    // already emit currentChanged.
    QObject::connect(tabBar_, &QTabBar::currentChanged,
                     [this](int index) { tabBarChanged(index); });
    QObject::connect(logoutButton_, &QPushButton::clicked, [this] { logoutButtonClicked(); });
    QObject::connect(helpButton_, &QPushButton::clicked, [this] { helpButtonClicked(); });
    return view;
}

QMessageBox* STVPreferencesContentController::currentAlert() const {
    return currentAlert_.data();
}

void STVPreferencesContentController::awakeFromNib() {
    if (!isEverPrepared_) prepareToReuse();
}

void STVPreferencesContentController::initializeControllers() {
    accountInfoKeeper().start();
    backupTab_ = facade().makeBackupSettingsTab();
    backupTab_->setDelegate(this);
    ownedTabs_.push_back(std::make_unique<DataStatusViewController>());
    ownedTabs_.push_back(std::make_unique<BandwidthViewController>());
    ownedTabs_.push_back(std::make_unique<AccountInfoViewController>());
    // Puts the backup tab second: indexes 0 to 3 are status, backup, bandwidth and account, while
    // ownedTabs_ holds only the other three.
    viewControllers_ = {ownedTabs_[0].get(), backupTab_.get(), ownedTabs_[1].get(),
                        ownedTabs_[2].get()};
    for (size_t i = 0; i < viewControllers_.size(); ++i) {
        STVViewController* screen = viewControllers_[i];
        auto* content = static_cast<STVFrameView*>(contentViews_[i]);
        // The backup tab fills its page; the others keep their height at the top.
        double height = screen == backupTab_.get() ? kNoPreferredHeight : screen->preferedHeight();
        // Runs once now and again through setResized. It holds bare pointers and the height
        // measured here, so prepareToReuse has to clear it before the screens are destroyed.
        auto place = [screen, content, height] {
            screen->view()->setGeometry(STVFrameView::topAligned(content->rect(), height));
        };
        screen->view()->setParent(content);
        place();
        screen->view()->show();
        content->setResized(place);
    }
}

void STVPreferencesContentController::prepareToReuse() {
    view();
    isEverPrepared_ = true;
    for (STVViewController* screen : viewControllers_) {
        screen->deactivate();
        screen->view()->hide();
        screen->view()->setParent(nullptr);
    }
    for (QWidget* content : contentViews_) static_cast<STVFrameView*>(content)->setResized({});
    viewControllers_.clear();
    ownedTabs_.clear();
    backupTab_.reset();
    // With -1 there is no selected tab, so tabBarChanged below neither returns early nor asks the
    // backup tab for leave. A tab change still waiting for a reply is dropped as well.
    selectedIndex_ = -1;
    tabIndexToSelectAfterReply_ = -1;
    initializeControllers();
    backupTab_->prepareForReuse();
    int first = backupTab_->isWizardShouldBeShown() ? kBackupSettingsTab : kStatusTab;
    {
        // The bar may already stand on `first` and would then emit nothing, so its signal is
        // blocked and tabBarChanged is called directly in both cases.
        QSignalBlocker blocker(tabBar_);
        tabBar_->setCurrentIndex(first);
    }
    tabBarChanged(first);
}

STVViewController* STVPreferencesContentController::viewControllerForSelectedTab() const {
    if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<int>(viewControllers_.size()))
        return nullptr;
    return viewControllers_[selectedIndex_];
}

void STVPreferencesContentController::selectTabViewItemAtIndex(int index) {
    view();
    // Setting the current index again emits no signal, so the handler is called by hand.
    if (index == tabBar_->currentIndex()) {
        tabBarChanged(index);
    } else {
        tabBar_->setCurrentIndex(index);
    }
}

// Only the backup tab can hold the user back. `index` must be valid, as tabBarChanged has checked.
// On kUnselectLater the wanted index is kept and the answer is no for now, until shouldChangeTab
// brings the reply.
bool STVPreferencesContentController::shouldSelectTab(int index) {
    STVViewController* selected = viewControllerForSelectedTab();
    if (viewControllers_[index] == selected) return true;
    if (selected != backupTab_.get() || selected == nullptr) return true;
    switch (backupTab_->shouldChangeTabAtReplyReceiver(this)) {
        case kUnselectCancel:
            return false;
        case kUnselectLater:
            tabIndexToSelectAfterReply_ = index;
            return false;
        default:
            return true;
    }
}

void STVPreferencesContentController::tabBarChanged(int index) {
    if (index < 0 || index >= static_cast<int>(viewControllers_.size())) return;
    if (index == selectedIndex_) return;
    if (!shouldSelectTab(index)) {
        // A click has already moved the bar, so it goes back to the old tab; unblocked, this would
        // enter tabBarChanged again. A refused move from 1 to 3 ends with the bar at 1 and the
        // page unchanged.
        QSignalBlocker blocker(tabBar_);
        tabBar_->setCurrentIndex(selectedIndex_);
        return;
    }
    if (STVViewController* previous = viewControllerForSelectedTab()) previous->deactivate();
    {
        QSignalBlocker blocker(tabBar_);
        tabBar_->setCurrentIndex(index);
    }
    tabView_->setCurrentIndex(index);
    selectedIndex_ = index;
    // Only the selected tab of a shown screen runs, and only a shown screen sizes the window
    // (while it is being prepared, the main screen places it afterwards).
    if (!isActive()) return;
    viewControllers_[index]->activate();
    if (delegate_) delegate_->viewOfPreferencesContentControllerDidChanged(*this);
}

void STVPreferencesContentController::shouldChangeTab(bool change) {
    if (tabIndexToSelectAfterReply_ == -1) return;
    int index = tabIndexToSelectAfterReply_;
    // Cleared before selecting, because the second pass asks the backup tab again and may store a
    // new index. For a pending 3 with the bar at 1, setCurrentIndex(3) emits the signal and
    // tabBarChanged completes the change if the tab now agrees.
    tabIndexToSelectAfterReply_ = -1;
    if (change) selectTabViewItemAtIndex(index);
}

void STVPreferencesContentController::viewOfBackupSettingsTabViewControllerDidChanged(
    STVBackupSettingsTab& tab) {
    if (&tab == backupTab_.get() && isActive() && tab.isActive() && delegate_)
        delegate_->viewOfPreferencesContentControllerDidChanged(*this);
}

void STVPreferencesContentController::logoutButtonClicked() {
    userConnector()->logout();
    accountInfoKeeper().stop();
}

void STVPreferencesContentController::helpButtonClicked() {
    facade().openURL(STVPaneLinks::supportPage());
}

void STVPreferencesContentController::becomeActive() {
    if (STVViewController* selected = viewControllerForSelectedTab()) selected->activate();
    errorObserver_.start();
}

void STVPreferencesContentController::becomeNotActive() {
    if (STVViewController* selected = viewControllerForSelectedTab()) selected->deactivate();
    // The observer stops first, so no further error can schedule an alert after this one is
    // closed.
    errorObserver_.stop();
    closeCurrentAlert();
}

double STVPreferencesContentController::preferedHeight() const {
    STVViewController* selected = viewControllerForSelectedTab();
    if (selected == nullptr || selected->preferedHeight() == kNoPreferredHeight)
        return kNoPreferredHeight;
    // Everything around the page, which must mirror the margins and spacing in loadView. With a
    // tab bar of 30, a frame of 1 and a button row of 32 it is 16 + 30 + 2 + 6 + 32 = 86, so a tab
    // of 300 asks for 386.
    int chrome =
        2 * kMargin + tabBar_->sizeHint().height() + 2 * tabView_->frameWidth() + kSpacing +
        std::max(kButtonRowHeight,
                 std::max(logoutButton_->sizeHint().height(), helpButton_->sizeHint().height()));
    return chrome + selected->preferedHeight();
}

int STVPreferencesContentController::shouldUnselectPreferencePane(
    STVShouldUnselectReplyReceiver* pane) {
    if (STVViewController* selected = viewControllerForSelectedTab())
        return selected->shouldUnselectPreferencePane(pane);
    return STVViewControllerBase::shouldUnselectPreferencePane(pane);
}

void STVPreferencesContentController::nextError(const std::optional<STVError>& error,
                                                STVDeviceErrorObserver&, bool retriable) {
    currentError_ = error;
    currentRetriable_ = retriable;
    currentAlertShowed_ = false;
    // A new error replaces a timer still waiting, so of several errors within kAlertDelay only the
    // last is shown.
    alertTimer_ = facade().mainQueue().schedule(kAlertDelay, {}, [this] {
        alertTimer_.reset();
        beginSheetModalSelector();
    });
}

void STVPreferencesContentController::beginSheetModalSelector() {
    std::string message;
    std::string informative;
    STVErrorTool::returnForError(currentError_, &message, &informative);
    // Retry stands first because alertDidEnd takes the first button as the wish to retry.
    std::vector<std::string> buttons = currentRetriable_
                                           ? std::vector<std::string>{"Retry", "Cancel"}
                                           : std::vector<std::string>{"OK"};
    currentAlert_ = STVAlert::beginSheet(view(), STVAlert::Icon::kFailure, message, informative,
                                         buttons, [this](int code) { alertDidEnd(code); });
    currentAlertShowed_ = true;
}

void STVPreferencesContentController::alertDidEnd(int code) {
    currentAlert_ = nullptr;
    currentAlertShowed_ = false;
    errorObserver_.errorWasProcessedNeedToRetry(code == STVAlert::kFirstButton);
}

void STVPreferencesContentController::closeCurrentAlert() {
    // An error still waiting for its delay is dropped. A shown alert ends with the third button's
    // code, which none of these sheets offers, so it cannot be read as Retry.
    alertTimer_.reset();
    if (currentAlertShowed_ && currentAlert_)
        STVAlert::endSheet(currentAlert_, STVAlert::kThirdButton);
    currentAlertShowed_ = false;
}
