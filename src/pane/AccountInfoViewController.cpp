/*
 * Builds and fills the account tab and takes the support archive through its stages. A report
 * gathers the data first, asks for confirmation, then archives under a sheet and ends with an
 * alert; supportBundle_ carries the work from one stage to the next and is dropped when the report
 * ends or is cancelled. Alert answers and queued steps can arrive after the controller is gone, so
 * they hold a copy of alive_ and test it before they touch any member.
 */
#include "pane/AccountInfoViewController.h"

#include <sys/utsname.h>

#include <QDialog>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <ctime>
#include <map>

#include "pane/AccountInfoKeeper.h"
#include "pane/ISupportBundle.h"
#include "pane/IUserConnector.h"
#include "pane/STVAlert.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVCreatingSupportBundleProgressViewController.h"
#include "pane/STVPaneLinks.h"
#include "pane/STVStatusField.h"
#include "pane/STVTextFieldWithHandCursor.h"

namespace {

// The KEY=value lines of an os-release file, quotes taken off.
std::map<std::string, std::string> osRelease(const std::string& path) {
    std::map<std::string, std::string> values;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return values;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Skips comments, lines without an equals sign and lines with nothing before it. Only the
        // first equals sign splits, so a value may contain more of them.
        qsizetype equals = line.indexOf('=');
        if (line.startsWith('#') || equals <= 0) continue;
        QString value = line.mid(equals + 1);
        // Quotes come off only as a matching pair. The length test keeps a value that is a single
        // quote character from counting as both ends of a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        values[line.left(equals).toStdString()] = value.toStdString();
    }
    return values;
}

}  // namespace

AccountInfoViewController::AccountInfoViewController() = default;

AccountInfoViewController::~AccountInfoViewController() {
    *alive_ = false;
    // The sheet's parent is the window, not this tab's view, so it would otherwise stay behind.
    // The QPointer is null if the window has already deleted it, and deleting null does nothing.
    delete progressSheet_.data();
}

QDialog* AccountInfoViewController::progressSheet() const {
    return progressSheet_.data();
}

std::unique_ptr<QWidget> AccountInfoViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(16, 10, 16, 8);
    layout->setSpacing(6);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    // These labels have no parent yet; the layouts hand them to the view, which then owns them.
    // The members are plain pointers that are valid only while the view exists.
    emailAddressLabel_ = new QLabel;
    memberSinseLabel_ = new QLabel;
    clientVersion_ = new QLabel;
    osVersionLabel_ = new QLabel;
    const std::pair<const char*, QLabel*> rows[] = {{"E-mail:", emailAddressLabel_},
                                                    {"Member since:", memberSinseLabel_},
                                                    {"Stovari version:", clientVersion_},
                                                    {"System:", osVersionLabel_}};
    int row = 0;
    for (const auto& [caption, label] : rows) {
        grid->addWidget(new QLabel(caption), row, 0, Qt::AlignRight);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(label, row++, 1);
    }
    auto* buttons = new QVBoxLayout;
    logoutButton_ = new QPushButton("Log Out");
    auto* support = new QPushButton("Support");
    buttons->addWidget(logoutButton_);
    buttons->addWidget(support);
    buttons->addStretch();
    auto* top = new QHBoxLayout;
    top->addLayout(grid, 1);
    top->addLayout(buttons);
    layout->addLayout(top);
    layout->addStretch();

    auto* report = new QHBoxLayout;
    report->addWidget(new QLabel("Something wrong?"));
    reportAboutProblemsClickableLink_ =
        new STVTextFieldWithHandCursor("Make a support archive for us");
    report->addWidget(reportAboutProblemsClickableLink_);
    report->addStretch();
    layout->addLayout(report);

    auto* status = new STVStatusField(facade().mainQueue());
    setStatusField(status);
    layout->addWidget(status);

    QObject::connect(logoutButton_, &QPushButton::clicked, [this] { logoutButtonClick(); });
    QObject::connect(support, &QPushButton::clicked, [this] { supportButtonClick(); });
    return view;
}

void AccountInfoViewController::awakeFromNib() {
    ViewControllerWithStatus::awakeFromNib();
    logoutButton_->show();
    updateViews();
}

void AccountInfoViewController::becomeActive() {
    updateViews();
    // The fields are refreshed before the base class makes the tab active.
    ViewControllerWithStatus::becomeActive();
}

void AccountInfoViewController::updateViews() {
    reportAboutProblemsClickableLink_->setAction(
        [this](STVTextFieldWithHandCursor&) { reportAboutProblems(); });
    osVersionLabel_->setText(QString::fromStdString(osVersionText()));
    // An unknown client version leaves the field blank.
    clientVersion_->setText(QString::fromStdString(userConnector()->clientVersion().value_or("")));
    AccountInfoKeeper& keeper = accountInfoKeeper();
    emailAddressLabel_->setText(QString::fromStdString(keeper.email()));
    memberSinseLabel_->setText(QString::fromStdString(keeper.formatedDate()));
}

std::string AccountInfoViewController::osVersionText(const std::string& osReleasePath) {
    auto values = osRelease(osReleasePath);
    // Indexing the map adds an empty entry for a missing key, so missing and empty count alike.
    // NAME=Debian and VERSION_ID=12 give "Debian 12", and a VERSION_CODENAME of bookworm makes it
    // "Debian 12 (bookworm)". Without either of the first two, the kernel's name and release are
    // used.
    if (!values["NAME"].empty() && !values["VERSION_ID"].empty()) {
        std::string text = values["NAME"] + " " + values["VERSION_ID"];
        if (!values["VERSION_CODENAME"].empty()) text += " (" + values["VERSION_CODENAME"] + ")";
        return text;
    }
    struct utsname system {};
    if (uname(&system) != 0) return "";
    return std::string(system.sysname) + " " + system.release;
}

std::string AccountInfoViewController::bundleName(const std::string& accountId,
                                                  std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // UTC keeps the name independent of the machine's time zone. For account 42 at the Unix epoch
    // the result is "Stovari-42-1970_01_01_00_00_00". The stamp takes 19 characters and its
    // terminator, well within the buffer.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &utc);
    return "Stovari-" + accountId + "-" + stamp;
}

void AccountInfoViewController::reportAboutProblems() {
    // Drops a bundle left from an earlier report before the new one is made; the assignment alone
    // would destroy the old one only afterwards.
    supportBundle_.reset();
    supportBundle_ = facade().makeSupportBundle(
        bundleName(accountInfoKeeper().accountId(), std::chrono::system_clock::now()));
    if (!supportBundle_) {
        // No private folder could be made to gather the files in.
        STVAlert::beginSheet(view(), STVAlert::Icon::kFailure, kFailedText,
                             "No temporary folder could be made for it.", {"OK"});
        return;
    }
    // Gathering comes before the question, so the user is not asked to confirm an archive that
    // would have nothing in it.
    supportBundle_->grabAllData();
    if (supportBundle_->isEmpty()) {
        STVAlert::beginSheet(view(), STVAlert::Icon::kInformation, kNotFoundText, "", {"OK"});
        supportBundle_.reset();
        return;
    }
    STVAlert::beginSheet(view(), STVAlert::Icon::kQuestion, kConfirmationText, "", {"OK", "Cancel"},
                         [this, alive = alive_](int code) {
                             if (*alive) confirmationAlertDidEnd(code);
                         });
}

void AccountInfoViewController::confirmationAlertDidEnd(int code) {
    // Buttons count in the order given to the alert, so the first is "OK". Every other code
    // cancels and discards what was gathered.
    if (code != STVAlert::kFirstButton) {
        supportBundle_.reset();
        return;
    }
    // Archiving is handed to the main queue instead of being run inside the alert's own callback.
    facade().mainQueue().perform([this, alive = alive_] {
        if (*alive) archiveSupportBundle();
    });
}

void AccountInfoViewController::archiveSupportBundle() {
    // The bundle may have been dropped between the confirmation and this queued call.
    if (!supportBundle_) return;
    progressController_ = std::make_unique<STVCreatingSupportBundleProgressViewController>();
    progressSheet_ = new QDialog(view()->window());
    progressSheet_->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(progressSheet_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(progressController_->view());
    // open() shows the sheet and returns at once, unlike exec(), so the work below goes on in this
    // same call.
    progressSheet_->open();

    supportBundle_->produceAllData();
    std::string error;
    // The outcome is known before the timer is set; the timer only delays the report of it, and a
    // failure waits as long as a success.
    bool made = supportBundle_->archive(&error);
    // The sheet stays long enough to be seen.
    progressTimer_ = facade().mainQueue().schedule(
        kProgressShownFor, {}, [this, made, error] { finishArchiving(made, error); });
}

void AccountInfoViewController::finishArchiving(bool made, const std::string& error) {
    progressTimer_.reset();
    if (progressSheet_) {
        progressSheet_->hide();
        // The dialog is deleted once control is back in the event loop. Clearing the pointer by
        // hand makes progressSheet() return null from now on, not only after that deletion.
        progressSheet_->deleteLater();
        progressSheet_ = nullptr;
    }
    // Copied now, so the alert's title does not depend on the bundle still being there when the
    // queued step runs.
    std::string name = supportBundle_ ? supportBundle_->name() : "";
    facade().mainQueue().perform([this, alive = alive_, made, error, name] {
        if (!*alive) return;
        // Success is reported only for an archive that is on the desktop.
        if (made) {
            STVAlert::beginSheet(view(), STVAlert::Icon::kInformation, name + " Created",
                                 kCreatedInformativeText, {"OK"});
        } else {
            STVAlert::beginSheet(view(), STVAlert::Icon::kFailure, kFailedText, error, {"OK"});
        }
        // Both outcomes end the report here; trying again after a failure means gathering
        // everything anew.
        supportBundle_.reset();
    });
}

void AccountInfoViewController::supportButtonClick() {
    facade().openURL(STVPaneLinks::supportPage());
}

void AccountInfoViewController::logoutButtonClick() {
    userConnector()->logout();
    // Ends the periodic recalculation but clears nothing: the keeper holds its last figures until
    // it is updated or started again.
    accountInfoKeeper().stop();
}
