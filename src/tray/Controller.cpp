/*
 * Shows the state of a backup agent, reached over the bus, as a tray icon, its tool tip, a menu
 * and a message window. connect() builds the icon and the poll timer, looks for the agent and
 * subscribes to its notifications; without an agent it drops the icon and waits for the
 * availability notification, which runs connect() again through connectionAlive().
 * connectionDidDie() undoes a link and goes back to that wait. While linked, notifications lead to
 * checkConnectionStatus(), which sets logined_ and serverReachable_, and the timer leads to
 * updateStatus(), which picks the display from those two and the agent's counts.
 */
#include "tray/Controller.h"

#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cmath>
#include <exception>

#include "common/STVBackupTools.h"
#include "common/STVLogger.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVServerMessage.h"
#include "pane/AgentBus.h"
#include "pane/AgentSearch.h"
#include "pane/STVDaemonConnectionProxy.h"
#include "platform/SystemPaths.h"
#include "tray/InternetCheck.h"
#include "tray/MessageWindow.h"
#include "tray/STVNotificationManager.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/StatusMenu.h"
#include "tray/SystemCommands.h"
#include "tray/TrayIcons.h"

namespace {

// Bits of the device configuring status, tested together in stringWithFreeSpace(): a status of 9
// contains bit 8 and matches, a status of 7 contains neither and does not.
constexpr uint64_t kWaitingForUserAction = 8;
constexpr uint64_t kInitialisationFailed = 16;

// A figure the agent did not give counts as zero, so an info without figures makes nothingLeft
// true in updateStatus() and is shown as a backup that has not started.
int64_t count(const std::optional<int64_t>& value) {
    return value.value_or(0);
}

}  // namespace

// The initialisers read environment_ because the parameter has been moved from, so environment_
// must be declared before search_. The main queue is dereferenced here and has to be present; bus,
// internet and urlHandler may be null and are tested before use.
Controller::Controller(Environment environment)
    : environment_(std::move(environment)),
      menu_(std::make_unique<StatusMenu>()),
      search_(std::make_unique<AgentSearch>(*environment_.mainQueue, environment_.bus,
                                            environment_.timeLimit)) {
    commands_ = std::make_unique<MenuCommands>(*this, environment_.commands);
    StatusMenu& menu = *menu_;
    // These connections name no receiver object, so Qt does not end them with the controller. Each
    // lambda reads commands_ when the action fires, not when it is connected.
    QObject::connect(menu.menuItemLogInOrSignUp, &QAction::triggered,
                     [this] { commands_->logInOrSignUp(); });
    QObject::connect(menu.menuItemPreferences, &QAction::triggered,
                     [this] { commands_->preferences(); });
    QObject::connect(menu.menuItemGetMoreSpace, &QAction::triggered,
                     [this] { commands_->getMoreSpace(); });
    QObject::connect(menu.menuItemVisitStovariOnline, &QAction::triggered,
                     [this] { commands_->visitStovariOnline(); });
    QObject::connect(menu.menuItemOpenStovariDrive, &QAction::triggered,
                     [this] { commands_->openStovariDrive(); });
    QObject::connect(menu.menuItemQuit, &QAction::triggered, [this] { commands_->quitStovari(); });
    if (environment_.bus) {
        // The flag is tested before any member is touched, because the report may arrive once the
        // controller is gone. The test of daemonConnection_ makes a second report of the same loss
        // do nothing.
        environment_.bus->setConnectionDiedHandler([this, alive = alive_] {
            if (*alive && daemonConnection_) connectionDidDie();
        });
    }
}

// The flag is cleared first, so that a callback which runs from here on returns before it reaches
// a member. The handlers and observers that captured this are then taken back while the members
// they use still exist.
Controller::~Controller() {
    *alive_ = false;
    search_.reset();
    removeQuitMarker();
    if (environment_.internet) environment_.internet->setChangeHandler(nullptr);
    if (environment_.bus) environment_.bus->setConnectionDiedHandler(nullptr);
    stopObservingAgent();
    stopObserving(availability_);
    if (environment_.urlHandler) environment_.urlHandler->setDaemonConnection(nullptr);
}

// Starts the controller. connect() comes first, so the tool tip it may have set is replaced by the
// loading text until a later check or poll writes another.
void Controller::awakeFromNib() {
    removeQuitMarker();
    connect();
    removeWindow_.start(
        {STVURLNotificationHandler::kRemoveNotificationWindowNotification}, environment_.urlHandler,
        [this](const platform::Notification&) { removeNotificationWindowNotification(); });
    // An exception in this block ends in the log, so the first tool tip, the status check and the
    // network watch below are still set up.
    try {
        MessageWindow::Handlers handlers;
        handlers.handOn = [this](const std::string& url) { handOnURL(url); };
        handlers.openInBrowser = environment_.commands.openInBrowser;
        notificationWindow_ = std::make_unique<MessageWindow>(handlers, environment_.pagesBase);
        notificationManager_ = std::make_unique<STVNotificationManager>(notificationWindow_.get());
    } catch (const std::exception& error) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "",
            std::string("The message window could not be made: ") + error.what(), false);
    }
    setToolTip("Version: Loading... ");
    changeOnlineState();
    hideMenuItemProgress();
    // With a network, changeOnlineState() has already made this check. Without one it has not, and
    // this call still lets status 0 switch the menu to its logged-out form.
    checkConnectionStatus();
    if (environment_.internet) {
        environment_.internet->setChangeHandler([this, alive = alive_] {
            if (*alive) changeOnlineState();
        });
    }
}

// Runs at start and at the end. An empty configured path selects the default name in the user's
// preferences folder, and the result of unlink() is ignored because a marker that does not exist
// is no error here.
void Controller::removeQuitMarker() const {
    std::string path = environment_.quitMarkerPath;
    if (path.empty()) {
        auto folder = platform::paths::userPreferences();
        if (!folder) return;
        path = *folder + "/" + kQuitMarkerName;
    }
    (void)unlink(path.c_str());
}

// A lost proxy counts as no agent even while daemonConnection_ still holds it, which lasts until
// connectionDidDie() runs. Calling the agent can itself lose the link, so callers ask again after
// a call instead of trusting an earlier answer.
std::shared_ptr<IDaemonConnection> Controller::daemonConnection() const {
    if (!daemonConnection_ || daemonConnection_->isLost()) return nullptr;
    return daemonConnection_;
}

std::shared_ptr<AgentNotificationCenter> Controller::agentNotifications() const {
    return environment_.bus ? environment_.bus->notifications() : nullptr;
}

// While the token is held, a new callback is dropped and the first one stays. This lets connect()
// run again on an existing link without getting each notification twice.
void Controller::observe(const char* name, std::optional<std::string> object,
                         std::optional<AgentNotificationCenter::Token>& token,
                         AgentNotificationCenter::Callback callback) {
    // Once per connection.
    if (token || !environment_.bus) return;
    token = environment_.bus->notifications()->addObserver(name, std::move(object),
                                                           std::move(callback));
}

// The token is cleared even when there is no bus, since a token left behind would make the next
// observe() return without registering.
void Controller::stopObserving(std::optional<AgentNotificationCenter::Token>& token) {
    if (token && environment_.bus) environment_.bus->notifications()->removeObserver(*token);
    token.reset();
}

// availability_ is left out on purpose of this group: it belongs to the time without an agent, and
// connectionAlive() ends it once a link stands.
void Controller::stopObservingAgent() {
    stopObserving(statusChanged_);
    stopObserving(reachabilityChanged_);
    stopObserving(newMessage_);
}

// Runs at start, when the search reports an agent and when one announces itself, so it must cope
// with being repeated. An icon and a timer from an earlier run are replaced, while a working proxy
// and its observers are kept.
void Controller::connect() {
    try {
        statusItem_ = std::make_unique<QSystemTrayIcon>();
        statusItem_->setContextMenu(menu_->statusMenu());
        // Icon and tool tip are remembered apart from the tray item, so a new item starts with the
        // last ones set; before the first setIcon() the name is empty.
        if (!iconName_.empty())
            statusItem_->setIcon(trayIconNamed(QString::fromStdString(iconName_)));
        statusItem_->setToolTip(QString::fromStdString(toolTip_));
        // A left click opens the menu too, as the user of a status menu expects: under the icon
        // where the tray says where it is. A StatusNotifierItem host tells no place (the
        // geometry is empty); it shows the menu itself, where it belongs.
        QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // Trigger is the plain click; the other reasons, such as the context
                             // click, are left to the tray's own handling.
                             if (reason != QSystemTrayIcon::Trigger || !statusItem_) return;
                             const QRect place = statusItem_->geometry();
                             if (!place.isEmpty()) menu_->statusMenu()->popup(place.center());
                         });
        statusItem_->show();
        warnWithoutTray();
        // The timer runs even when no agent is found below; updateStatus() returns at once in that
        // case.
        updateTimer_ = environment_.mainQueue->schedule(kUpdateInterval, kUpdateInterval,
                                                        [this] { updateStatus(); });

        // An agent too busy to answer is looked for again while it holds its name: it will not
        // announce itself again.
        if (!daemonConnection() && search_->find([this] { connectionAlive(); })) {
            daemonConnection_ = std::make_shared<STVDaemonConnectionProxy>(
                environment_.bus, environment_.timeLimit,
                [queue = environment_.mainQueue, alive = alive_, this] {
                    // Not inside the call that failed.
                    queue->perform([alive, this] {
                        // Several failed calls may each post this. The first one resets
                        // daemonConnection_, and those that follow before a new link is made find
                        // it null and do nothing.
                        if (*alive && daemonConnection_) connectionDidDie();
                    });
                });
            // Must be read before the observe() calls below, which pass it on as the sender whose
            // notifications are wanted.
            distributedNotificationObject_ = daemonConnection_->distributedNotificationObject();
            if (environment_.urlHandler) {
                environment_.urlHandler->setDaemonConnection(
                    daemonConnection(), distributedNotificationObject_, agentNotifications());
            }
            observe(kIDaemonConnectionNewMessageReceivedNotification,
                    distributedNotificationObject_, newMessage_,
                    [this](const AgentNotificationCenter::Notification& n) { newMessage(n); });
        }
        // Asked for anew, because the calls above may already have lost the link; a proxy lost
        // that way takes the branch without an agent.
        if (auto agent = daemonConnection()) {
            std::string version = displayVersion(agent->clientVersion());
            // An empty answer leaves the version of an earlier link in place. As long as version_
            // is unset, most of the detailed tool tips are held back.
            if (!version.empty()) version_ = version;
            checkConnectionStatus();
            auto check = [this](const AgentNotificationCenter::Notification&) {
                checkConnectionStatus();
            };
            observe(kIDaemonConnectionConnectionStatusChangedNotification,
                    distributedNotificationObject_, statusChanged_, check);
            observe(kIDaemonConnectionServerReachabilityChanged, distributedNotificationObject_,
                    reachabilityChanged_, check);
        } else {
            // Without an agent there is nothing to show, so the icon goes until connect()
            // succeeds.
            statusItem_.reset();
            observe(kIDaemonConnectionBecomeAvailableNotification, std::nullopt, availability_,
                    [this](const AgentNotificationCenter::Notification&) { connectionAlive(); });
        }
    } catch (const std::exception& error) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "", std::string("Linking to the agent failed: ") + error.what(),
            false);
        userSwitchExit();
    }
}

// Takes the text of the last parenthesis when it closes the string. For "Name (1.0.0)" the size is
// 12 and open is 4, so substr(6, 5) gives "1.0.0". "Name ()" has size 7, below open + 4 = 8, and
// is returned whole, as is text without a closing parenthesis at its end.
std::string Controller::displayVersion(const std::string& clientVersion) {
    // The agent answers the release ("1.0.0"); an agent of an earlier release, still running
    // while the programs are replaced, answers the service's user agent text, whose number the
    // user reads.
    const auto open = clientVersion.rfind(" (");
    if (open == std::string::npos || clientVersion.size() < open + 4 || clientVersion.back() != ')')
        return clientVersion;
    return clientVersion.substr(open + 2, clientVersion.size() - open - 3);
}

// connect() comes here on each new attempt, so the flag keeps the warning to one per controller.
void Controller::warnWithoutTray() {
    if (warnedWithoutTray_ || QSystemTrayIcon::isSystemTrayAvailable()) return;
    warnedWithoutTray_ = true;
    STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", kNoTrayWarning, false);
}

// If connect() finds no agent, the availability observer stays for the next announcement. Once
// linked it is removed, which frees its token for connectionDidDie() to register again.
void Controller::connectionAlive() {
    connect();
    if (!daemonConnection()) return;
    stopObserving(availability_);
    changeOnlineState();
}

// The agent's observers are removed before the bus is disconnected, and the availability observer
// is added after it. logined_, version_, the icon name and the tool tip are kept, so the next icon
// first shows the last known state.
void Controller::connectionDidDie() {
    search_->stop();
    updateTimer_.reset();
    statusItem_.reset();
    stopObservingAgent();
    daemonConnection_.reset();
    distributedNotificationObject_.clear();
    if (environment_.urlHandler) environment_.urlHandler->setDaemonConnection(nullptr);
    if (environment_.bus) environment_.bus->disconnect();
    observe(kIDaemonConnectionBecomeAvailableNotification, std::nullopt, availability_,
            [this](const AgentNotificationCenter::Notification&) { connectionAlive(); });
}

// Ends the program two seconds after the session becomes active. When no watch is configured, or
// the watch returns false, the delay starts at once.
void Controller::userSwitchExit() {
    auto activated = [this, alive = alive_] {
        if (!*alive) return;
        terminateTimer_ = environment_.mainQueue->schedule(
            std::chrono::seconds(2), MainQueue::Clock::duration::zero(), [this] { terminate(); });
    };
    if (!environment_.watchSessionActivation || !environment_.watchSessionActivation(activated))
        activated();
}

void Controller::terminate() {
    if (environment_.terminate) environment_.terminate();
}

// The name is stored even while there is no tray item, for connect() to apply to the next one.
void Controller::setIcon(const char* name) {
    iconName_ = name;
    if (statusItem_) statusItem_->setIcon(trayIconNamed(QString::fromLatin1(name)));
}

void Controller::setToolTip(std::string text) {
    toolTip_ = std::move(text);
    if (statusItem_) statusItem_->setToolTip(QString::fromStdString(toolTip_));
}

// With version 1.0.0 and the state "Active" the result is "Version: 1.0.0 " and, on a second line,
// "Active". An unknown version leaves its place empty.
std::string Controller::versionToolTip(const char* state) const {
    return "Version: " + version_.value_or("") + " \n" + state;
}

// A missing network watcher counts as no network, which also keeps updateStatus() from doing
// anything.
bool Controller::hasInternet() const {
    return environment_.internet && environment_.internet->hasInternet();
}

// Turns the agent's status number into icon, login state and menu. Status 1 clears logined_ but
// leaves icon and menu alone; status 2 without a network changes nothing, so the offline display
// stays.
void Controller::checkConnectionStatus() {
    auto agent = daemonConnection();
    if (!agent) return;
    int32_t status = agent->connectionStatus();
    // Gone, or busy past the time limit: a busy agent is asked again by the next check.
    if (!daemonConnection() || daemonConnection_->lastCallTimedOut()) return;
    switch (status) {
        case 2:
            if (hasInternet()) {
                setIcon(kIconLoggedIn);
                // Must be set before the call below, which chooses its branch by logined_.
                logined_ = true;
                MenuItemWhenNotLoggedSetHide(false);
            }
            break;
        case 1:
            logined_ = false;
            break;
        case 0:
            setIcon(kIconNotLoggedIn);
            logined_ = false;
            removeNotificationWindowNotification();
            MenuItemWhenNotLoggedSetHide(true);
            break;
        default:
            setIcon(kIconNotLoggedIn);
            logined_ = false;
            break;
    }
    // The agent is fetched again because the menu update above calls it and may have lost it.
    // updateStatus() relies on this stored answer and does not ask for itself.
    if (auto still = daemonConnection()) serverReachable_ = still->isServerReachable();
}

// With hide true the login entry is shown and the account entries are hidden; false does the
// reverse. If a logged-in agent has no complete figures yet, the menu stays as it was, and
// updateStatus() tries again for as long as the email entry is invisible.
void Controller::MenuItemWhenNotLoggedSetHide(bool hide) {
    auto agent = daemonConnection();
    auto applyHiding = [this, hide] {
        StatusMenu& menu = *menu_;
        menu.menuItemLogInOrSignUp->setVisible(hide);
        // The cast gives the braced list a single element type, which the loop needs to deduce it.
        for (QAction* item : {menu.menuItemEmail, static_cast<QAction*>(menu.menuItemSpace),
                              menu.menuItemGetMoreSpace, menu.menuItemOpenStovariDrive,
                              menu.menuItemPreferences, menu.menuLine})
            item->setVisible(!hide);
    };
    if (logined_ && agent) {
        auto account = agent->accountInfo();
        auto info = agent->commonInfo();
        if (!account || !info || !info->totalStorageSize() || info->isReceivingData()) return;
        menu_->setEmail(account->email().value_or(""));
        FreeSpaceText space = stringWithFreeSpace();
        menu_->setSpace(space.text, space.overLength);
        applyHiding();
    } else if (!logined_) {
        setToolTip("Stovari not logged in");
        applyHiding();
        hideMenuItemProgress();
    }
}

// The entry is taken out of the menu, not deleted, so showMenuItemProgress() can put the same
// action back. The flag records which of the two states holds and makes a repeated call do
// nothing.
void Controller::hideMenuItemProgress() {
    if (menuItemProgressHide_) return;
    menu_->statusMenu()->removeAction(menu_->menuItemProgress);
    menuItemProgressHide_ = true;
}

void Controller::showMenuItemProgress() {
    if (!menuItemProgressHide_) return;
    QMenu* menu = menu_->statusMenu();
    const auto actions = menu->actions();
    // The progress entry is absent from this list, so inserting it before index 2 makes it the
    // third entry. A menu with two entries or fewer gets it at the end.
    if (actions.size() > 2)
        menu->insertAction(actions[2], menu_->menuItemProgress);
    else
        menu->addAction(menu_->menuItemProgress);
    menuItemProgressHide_ = false;
}

// Gives the loading text until everything needed is known: an agent, a configuring status without
// the two bits, the used storage and a plan size other than zero.
FreeSpaceText Controller::stringWithFreeSpace() {
    FreeSpaceText loading{"loading..", 0};
    auto agent = daemonConnection();
    if (!agent) return loading;
    uint64_t configuring =
        agent->deviceConfiguringStatusAndIDOfCurrentDevice(nullptr, nullptr, nullptr);
    if (configuring & (kWaitingForUserAction | kInitialisationFailed)) return loading;
    auto info = agent->commonInfo();
    auto account = agent->accountInfo();
    if (!info || !info->totalStorageSize() || !account || account->planSizeGB() == 0)
        return loading;
    return FreeSpaceText::withPlan(account->planSizeGB(),
                                   static_cast<long double>(*info->totalStorageSize()));
}

// Coming back online does not itself clear the offline tool tip for a logged-in user; the next
// updateStatus() replaces it.
void Controller::changeOnlineState() {
    if (hasInternet()) {
        checkConnectionStatus();
        return;
    }
    setIcon(kIconNotLoggedIn);
    setToolTip(version_ ? versionToolTip("Offline. Please check Internet connection.")
                        : "Version: Loading... \nOffline. Please check Internet connection.");
}

// Goes from the most settled state to the least: finished, waiting for the service, paused, then
// running. Each case returns, so the order decides which display wins when several apply.
void Controller::updateStatus() {
    auto agent = daemonConnection();
    if (!agent || !logined_ || !hasInternet()) return;
    // Stands as the fallback for the paths below that return before they set a more exact text,
    // for example when the account is missing.
    setToolTip(versionToolTip("Active"));
    if (!agent->accountInfo()) {
        checkConnectionStatus();
        hideMenuItemProgress();
        return;
    }
    auto info = agent->commonInfo();
    if (!info || !daemonConnection()) return;
    // An invisible email entry means the logged-in menu has not been applied yet, usually because
    // the figures were incomplete at the last check.
    if (!menu_->menuItemEmail->isVisible()) checkConnectionStatus();

    const int64_t remainingSize = count(info->remainingSize()),
                  remaining = count(info->remaining());
    const int64_t deleted = count(info->deleted()), deletedSize = count(info->deletedSize());
    const int64_t completed = count(info->completed()), total = count(info->totalToBackup());
    const int64_t completedSize = count(info->completedSize());
    const int64_t totalSize = count(info->totalToBackupSize());
    // Two ways to be finished. With 3 of 3 files and 500 of 500 bytes completed, allDone holds
    // even if remaining still says 1. A single pending deletion makes both false.
    const bool nothingLeft = remainingSize < 1 && remaining < 1 && deleted < 1 && deletedSize < 1;
    const bool allDone =
        completedSize == totalSize && completed == total && deleted < 1 && deletedSize < 1;
    if (nothingLeft || allDone) {
        finishedDisplay(*info);
        return;
    }
    // Either remaining figure at zero is enough. With 4 deletions and 2 remaining files of 0
    // bytes, this is true and the state reads "Synchronizing" instead of showing progress.
    const bool onlyDeletionsLeft =
        (deleted >= 1 || deletedSize >= 1) && (remainingSize == 0 || remaining == 0);
    // Files wait, and the agent cannot reach the service (or the service says it is unavailable,
    // as in a maintenance): the backup is not done, it waits. Without a network at all the poll
    // does not come here, and the offline display stands.
    if (!serverReachable_) {
        waitingForServerDisplay(*info, !onlyDeletionsLeft);
        return;
    }
    // A bandwidth of zero is shown as a pause; the progress entry keeps whatever it showed before.
    if (agent->currentBandwidth() == 0) {
        setIcon(kIconLoggedIn);
        if (version_ && hasInternet()) setToolTip(versionToolTip("Backup paused"));
        return;
    }
    auto local = info->localInfo();
    // The icon follows the local counts alone, so it can be at rest while the tool tip still
    // reports a running backup. Without local figures the backup icon is used.
    bool localDone = local && count(local->completed()) == count(local->totalToBackup());
    setIcon(localDone ? kIconLoggedIn : kIconBackup);
    if (!version_ || !hasInternet()) return;
    if (onlyDeletionsLeft) {
        setToolTip(versionToolTip("Synchronizing"));
    } else {
        showBackupProgress(*info);
        setToolTip(versionToolTip("Backup In Progress"));
    }
    FreeSpaceText space = stringWithFreeSpace();
    menu_->setSpace(space.text, space.overLength);
}

void Controller::showBackupProgress(const STVCommonInfo& info) {
    double progress = STVBackupTools::progressWithBackupedSize(
        count(info.completedSize()), count(info.totalToBackupSize()), count(info.completed()),
        count(info.totalToBackup()));
    // Cut, not rounded, so 99.9 shows as 99 and full progress appears only when it is reached;
    // 103.2 is capped at 100.
    int percent = static_cast<int>(std::min(100.0, std::trunc(progress)));
    menu_->setProgress(percent);
    showMenuItemProgress();
}

void Controller::waitingForServerDisplay(const STVCommonInfo& info, bool filesLeft) {
    // Nothing moves: the icon of a backup at rest, as when paused.
    setIcon(kIconLoggedIn);
    if (!version_ || !hasInternet()) return;
    // When just deletions wait, the progress entry is neither updated nor put into the menu.
    if (filesLeft) showBackupProgress(info);
    setToolTip(versionToolTip(kWaitingForServerState));
    FreeSpaceText space = stringWithFreeSpace();
    menu_->setSpace(space.text, space.overLength);
}

void Controller::finishedDisplay(const STVCommonInfo& info) {
    setIcon(kIconLoggedIn);
    hideMenuItemProgress();
    if (!version_ || !hasInternet()) return;
    // Both figures must be below 1. Two completed files of 0 bytes therefore count as backed up,
    // not as a backup that has not started.
    bool notStarted = count(info.completed()) < 1 && count(info.completedSize()) < 1;
    setToolTip(versionToolTip(notStarted ? "Backup Not started" : "All files backed up"));
    FreeSpaceText space = stringWithFreeSpace();
    menu_->setSpace(space.text, space.overLength);
}

// The handler gets the current link, which may be null, right before the request, so it does not
// work with one that has since been replaced.
void Controller::handOnURL(const std::string& url) {
    if (!environment_.urlHandler) return;
    environment_.urlHandler->setDaemonConnection(daemonConnection(), distributedNotificationObject_,
                                                 agentNotifications());
    environment_.urlHandler->addRequest(url);
}

void Controller::newMessage(const AgentNotificationCenter::Notification& notification) {
    if (!notificationWindow_) return;
    if (environment_.urlHandler) {
        environment_.urlHandler->setDaemonConnection(
            daemonConnection(), distributedNotificationObject_, agentNotifications());
    }
    auto message = STVServerMessage::messageWithDictionary(platform::Value(notification.userInfo));
    notificationManager_->showMessage(message);
    notificationWindow_->show();
}

// Runs on the URL handler's removal notification and when the agent reports status 0. The URL is
// handed on even if no window was made.
void Controller::removeNotificationWindowNotification() {
    handOnURL(kMessageDisplayedURL);
    if (notificationWindow_) notificationWindow_->orderOut();
}

// Drops just the icon: link, timer and observers go on, and the setters keep storing their values
// for the next icon.
void Controller::removeStatusItem() {
    statusItem_.reset();
}
