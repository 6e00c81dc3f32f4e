/*
 * Builds a screen with a title, an explanation, a start button and support links, and words it by
 * what the connector says of the agent. loadView() creates the widgets and awakeFromNib() then
 * gives the links their targets. While the screen is active, an observation calls showAgentState()
 * at each status change. A click on the start button goes to startAgent(), which sends a series of
 * systemctl commands through the facade, reports a failed start, and leaves the button disabled
 * until a timer calls enabledStartAgentButton().
 */
#include "pane/STVDaemonUnavailableViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cctype>

#include "common/STVAppSupport.h"
#include "common/STVLogger.h"
#include "pane/IUserConnector.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVPaneLinks.h"
#include "pane/STVTextFieldWithHandCursor.h"
#include "platform/SystemPaths.h"

namespace {

constexpr const char* kNotRunningText =
    "The Stovari agent, which backs up your files in the background, is not running. Start it "
    "again, or ask us for help.";
constexpr const char* kBusyText =
    "The Stovari agent is running but has not answered yet: it is starting, or busy with a long "
    "task. This window connects to it as soon as it answers.";

// What systemctl said, for a log line: its words without the line breaks at their end.
std::string saidBy(const ProgramResult& result) {
    std::string words = result.output;
    // The cast matters: std::isspace is undefined for negative values, and a byte of a non-ASCII
    // character is negative where char is signed.
    while (!words.empty() && std::isspace(static_cast<unsigned char>(words.back())))
        words.pop_back();
    // The separator belongs to the result, so callers append it as it is: "Failed\n" gives ":
    // Failed", and blank output adds nothing to the log line.
    return words.empty() ? "" : ": " + words;
}

}  // namespace

// Widgets are created without a parent; the layouts hand them to the view, which then owns them.
// The members are plain pointers into that view and are valid only as long as it lives.
std::unique_ptr<QWidget> STVDaemonUnavailableViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(40, 20, 40, 16);
    title_ = new QLabel(kNotRunningTitle);
    QFont titleFont = title_->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title_->setFont(titleFont);
    layout->addWidget(title_);
    text_ = new QLabel(kNotRunningText);
    text_->setWordWrap(true);
    layout->addWidget(text_);

    auto* buttons = new QHBoxLayout;
    startButton_ = new QPushButton("Start Stovari");
    startButton_->setDefault(true);
    auto* help = new QPushButton("Help");
    buttons->addWidget(startButton_);
    buttons->addWidget(help);
    buttons->addStretch();
    layout->addLayout(buttons);

    // Stays hidden until startAgent() finds that no service manager answers.
    noticeLabel_ = new QLabel;
    noticeLabel_->setWordWrap(true);
    noticeLabel_->setStyleSheet("color: #b00000;");
    noticeLabel_->hide();
    layout->addWidget(noticeLabel_);
    layout->addStretch();

    auto* links = new QHBoxLayout;
    links->addWidget(new QLabel("E-mail:"));
    emailLink_ =
        new STVTextFieldWithHandCursor(QString::fromStdString(STVPaneLinks::supportEmail()));
    links->addWidget(emailLink_);
    links->addSpacing(24);
    links->addWidget(new QLabel("Web:"));
    siteLink_ = new STVTextFieldWithHandCursor(QString::fromStdString(STVPaneLinks::webSiteURL()));
    links->addWidget(siteLink_);
    links->addStretch();
    layout->addLayout(links);

    QObject::connect(startButton_, &QPushButton::clicked, [this] { startAgent(); });
    QObject::connect(help, &QPushButton::clicked, [this] { showHelp(); });
    return view;
}

// Dereferences both links, so loadView() must have created them before.
void STVDaemonUnavailableViewController::awakeFromNib() {
    emailLink_->setLink("mailto:" + STVPaneLinks::supportEmail());
    siteLink_->setLink(STVPaneLinks::webSiteURL());
}

void STVDaemonUnavailableViewController::becomeActive() {
    // Shown once before observing, because the observation reports only later changes and the
    // state may have changed while the screen was inactive.
    showAgentState();
    statusObservation_.start({kIUserConnectorStatusChangedNotification}, userConnector(),
                             [this](const platform::Notification&) { showAgentState(); });
}

void STVDaemonUnavailableViewController::becomeNotActive() {
    statusObservation_.stop();
}

void STVDaemonUnavailableViewController::showAgentState() {
    // Comes first because the labels and the button are null until loadView() has run.
    view();
    // Having no connector counts as not running, so the start button is offered then.
    const bool busy = userConnector() != nullptr && userConnector()->isAgentBusy();
    title_->setText(busy ? kBusyTitle : kNotRunningTitle);
    text_->setText(busy ? kBusyText : kNotRunningText);
    // A running agent is not started again.
    startButton_->setVisible(!busy);
    // Advice to start the agent by hand would contradict a running one. When the agent is not busy
    // the notice is left alone, so a status change does not wipe the outcome of the last start.
    if (busy) noticeLabel_->hide();
}

void STVDaemonUnavailableViewController::showHelp() {
    facade().openURL(STVPaneLinks::supportPage());
}

// Takes the arguments by value because it puts the common prefix before them: {"start",
// kAgentUnit} becomes systemctl --user start and the unit. The --user option addresses the user's
// own service manager instead of the system's.
ProgramResult STVDaemonUnavailableViewController::systemctl(
    std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    return facade().runProgram(arguments);
}

bool STVDaemonUnavailableViewController::serviceManagerAnswers() const {
    // Asked of the manager, not read from systemctl's words for a failure, which differ with its
    // version, the bus it tried and the language. A running manager has a version to tell, also
    // when it is degraded (where `is-system-running` fails).
    return systemctl({"show", "--property=Version"}).succeeded();
}

std::string STVDaemonUnavailableViewController::noServiceManagerText() {
    return "No service manager runs for your user here, so the agent cannot be started from this "
           "window. Please start it yourself by running " +
           platform::paths::productFolder() + "/StovariAgent.";
}

void STVDaemonUnavailableViewController::startAgent() {
    view();
    // A disabled button marks a start in progress or just made, so a further call in that time
    // does nothing, even when it does not come from a click.
    if (!startButton_->isEnabled()) return;
    startButton_->setEnabled(false);
    // A failed step does not stop the others.
    systemctl({"stop", kAgentUnit});
    // Together with the stop before it this makes a restart. Of all the steps only this result is
    // kept, since it decides the notice and the log line below.
    ProgramResult started = systemctl({"start", kAgentUnit});
    // Written whether or not the start succeeded.
    STVAppSupport().writeKey("KeepAlive", platform::Value(true));
    systemctl({"start", kDriveUnit});
    // The tray app is left alone when its unit is active; otherwise restart also starts a unit
    // that is stopped.
    if (!systemctl({"is-active", "--quiet", kMenuUnit}).succeeded())
        systemctl({"restart", kMenuUnit});

    // The manager is asked only after a failed start. If it answers, the fault lies with the unit,
    // which is logged but brings up no notice.
    const bool unreachable = !started.succeeded() && !serviceManagerAnswers();
    // Set on every run, so a start that works also clears the notice of an earlier failed one.
    noticeLabel_->setText(unreachable ? QString::fromStdString(noServiceManagerText()) : "");
    noticeLabel_->setVisible(unreachable);
    if (unreachable) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "The agent cannot be started: no service manager of the user answers" + saidBy(started),
            false);
    } else if (!started.succeeded()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            std::string("The agent's unit ") + kAgentUnit + " did not start" + saidBy(started),
            false);
    }
    // Scheduled after the commands, so the 3 seconds count from their end and the button is
    // disabled for longer than that in all. It is enabled again after a failed start too.
    enableTimer_ = facade().mainQueue().schedule(kButtonDisabledFor, {},
                                                 [this] { enabledStartAgentButton(); });
}

void STVDaemonUnavailableViewController::enabledStartAgentButton() {
    enableTimer_.reset();
    startButton_->setEnabled(true);
}
