/*
 * Builds the bandwidth tab and moves values both ways between its widgets and two stores. The
 * sliders, the idle list and the sleep box work on bandwidthOptions_, a mutable copy of the user
 * connector's options: a user's change edits the copy and sends it whole, and a change
 * notification replaces the copy and refills the widgets. The other three boxes read and write
 * switches through sup_ under the account's id. loadView() has to run before anything that fills
 * widgets, and awakeFromNib() before a switch can be read or written.
 */
#include "pane/BandwidthViewController.h"

#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "common/STVAppSupport.h"
#include "connector/DesktopNotifications.h"
#include "connector/STVMutableBandwidthOptions.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/DistributedNotifications.h"
#include "pane/IUserConnector.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVStatusField.h"
#include "platform/SystemPaths.h"

namespace {

// The position in this list is the value exchanged with the options: "10 minutes" is sent as 2.
// Reordering the entries or inserting one changes what an index means.
const char* const kIdleChoices[] = {"1 minute",   "5 minutes", "10 minutes", "15 minutes",
                                    "30 minutes", "1 hour",    "1.5 hours"};

QString percentText(int64_t percent) {
    return QString::asprintf("%d%%", static_cast<int>(percent));
}

QSlider* percentSlider() {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setPageStep(10);
    slider->setTickInterval(10);
    slider->setTickPosition(QSlider::TicksBelow);
    // One change is sent when the slider is let go, not one for every step of a drag.
    slider->setTracking(false);
    return slider;
}

// Sets the box without emitting toggled. The actions of this tab hang on clicked, which a change
// made by code does not emit.
void setChecked(QCheckBox* box, bool checked) {
    QSignalBlocker blocker(box);
    box->setChecked(checked);
}

}  // namespace

BandwidthViewController::BandwidthViewController() = default;

// The observer's callback captures this, so it is stopped before the members go.
BandwidthViewController::~BandwidthViewController() {
    bandwidthObservation_.stop();
}

std::unique_ptr<QWidget> BandwidthViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(16, 10, 16, 8);
    layout->setSpacing(8);

    auto* bandwidth = new QGroupBox("Upload bandwidth");
    auto* grid = new QGridLayout(bandwidth);
    grid->setColumnStretch(1, 1);
    activeBandwidthSlider_ = percentSlider();
    idleBandwidthSlider_ = percentSlider();
    activeBandwidthTextField_ = new QLabel("0%");
    idleBandwidthTextField_ = new QLabel("0%");
    for (QLabel* label : {activeBandwidthTextField_, idleBandwidthTextField_}) {
        // Room for the widest text, so that the sliders keep their length when a percentage gains
        // or loses a digit.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance("100%") + 4);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    idlePopUp_ = new QComboBox;
    for (const char* choice : kIdleChoices) idlePopUp_->addItem(choice);
    turnSleepModeOff_ = new QCheckBox("Keep the computer awake while backing up");
    grid->addWidget(new QLabel("While I use the computer:"), 0, 0);
    grid->addWidget(activeBandwidthSlider_, 0, 1);
    grid->addWidget(activeBandwidthTextField_, 0, 2);
    grid->addWidget(new QLabel("While the computer is idle:"), 1, 0);
    grid->addWidget(idleBandwidthSlider_, 1, 1);
    grid->addWidget(idleBandwidthTextField_, 1, 2);
    grid->addWidget(new QLabel("The computer is idle after:"), 2, 0);
    grid->addWidget(idlePopUp_, 2, 1, Qt::AlignLeft);
    grid->addWidget(turnSleepModeOff_, 3, 0, 1, 3);
    layout->addWidget(bandwidth);

    auto* options = new QGroupBox("Options");
    auto* column = new QVBoxLayout(options);
    startStovari_ = new QCheckBox("Start Stovari when I log in");
    addSDriveIcon_ = new QCheckBox("Hide the (s) Drive icon on the desktop");
    finderOverlayEnabledCheckBox_ = new QCheckBox("Show backup badges on files and folders");
    column->addWidget(startStovari_);
    column->addWidget(addSDriveIcon_);
    column->addWidget(finderOverlayEnabledCheckBox_);
    layout->addWidget(options);
    layout->addStretch();

    auto* status = new STVStatusField(facade().mainQueue());
    setStatusField(status);
    layout->addWidget(status);

    // With tracking off, valueChanged stays silent during a drag. sliderMoved keeps the percentage
    // in step meanwhile without sending anything.
    QObject::connect(activeBandwidthSlider_, &QSlider::sliderMoved,
                     [this](int value) { activeBandwidthTextField_->setText(percentText(value)); });
    QObject::connect(idleBandwidthSlider_, &QSlider::sliderMoved,
                     [this](int value) { idleBandwidthTextField_->setText(percentText(value)); });
    // Comes when a drag ends, and also for changes by keyboard or by a click on the groove.
    QObject::connect(activeBandwidthSlider_, &QSlider::valueChanged,
                     [this] { activeBandwidthAction(); });
    QObject::connect(idleBandwidthSlider_, &QSlider::valueChanged,
                     [this] { idleBandwidthAction(); });
    // activated is emitted for a user's choice only, so updateView() does not set off this action
    // when it selects an entry.
    QObject::connect(idlePopUp_, &QComboBox::activated, [this] { idlePopUpAction(); });
    QObject::connect(turnSleepModeOff_, &QCheckBox::clicked, [this] { turnSleepOffAction(); });
    QObject::connect(startStovari_, &QCheckBox::clicked, [this] { startStovariAction(true); });
    QObject::connect(addSDriveIcon_, &QCheckBox::clicked, [this] { addOrRemoveSDriveIcon(); });
    QObject::connect(finderOverlayEnabledCheckBox_, &QCheckBox::clicked,
                     [this] { enableFinderOverlayChanged(); });
    return view;
}

// sup_ and accountId_ must be set before the switches are read: without sup_, readSwitch() answers
// false for each key. The widgets of the bandwidth options are filled later, by updateView().
void BandwidthViewController::awakeFromNib() {
    ViewControllerWithStatus::awakeFromNib();
    accountId_ = accountInfoKeeper().accountId();
    sup_ = std::make_unique<STVAppSupport>();
    setChecked(addSDriveIcon_, readSwitch("HideDesktopItem"));
    setChecked(startStovari_, readSwitch("RunAtLoad"));
    setChecked(finderOverlayEnabledCheckBox_, readSwitch("kFinderOverlayEnabledKey"));
}

// A value that is missing or not a boolean reads as off.
bool BandwidthViewController::readSwitch(const char* key) {
    if (!sup_) return false;
    return sup_->readKey(key, accountId_).asBool().value_or(false);
}

void BandwidthViewController::write(bool value, const char* key) {
    if (sup_) sup_->writeKey(key, platform::Value(value), accountId_);
}

// Called after each edit of bandwidthOptions_. The whole set goes out, including the fields that
// did not change.
void BandwidthViewController::sendOptions() {
    // Without an agent there is nothing to change.
    if (bandwidthOptions_) userConnector()->updateBandwidthOptions(bandwidthOptions_->copy());
}

// Letting go at 40 shows "40%" and sends 40 as the active bandwidth. Without options the text
// still follows the slider, but nothing is sent.
void BandwidthViewController::activeBandwidthAction() {
    int value = activeBandwidthSlider_->value();
    activeBandwidthTextField_->setText(percentText(value));
    if (bandwidthOptions_) bandwidthOptions_->setActiveBandwidth(value);
    sendOptions();
}

void BandwidthViewController::idleBandwidthAction() {
    int value = idleBandwidthSlider_->value();
    idleBandwidthTextField_->setText(percentText(value));
    if (bandwidthOptions_) bandwidthOptions_->setIdleBandwidth(value);
    sendOptions();
}

// Flips the option instead of reading the box, so it relies on updateView() having set the box
// from the same option.
void BandwidthViewController::turnSleepOffAction() {
    if (bandwidthOptions_)
        bandwidthOptions_->setTurnSleepModeOff(!bandwidthOptions_->turnSleepModeOff());
    sendOptions();
}

void BandwidthViewController::idlePopUpAction() {
    if (bandwidthOptions_) bandwidthOptions_->setComputerIdleFor(idlePopUp_->currentIndex());
    sendOptions();
}

// XDG_CONFIG_HOME counts only as an absolute path; when it is unset, empty or relative, ".config"
// in the home directory is used. With the home directory /home/u that gives
// /home/u/.config/autostart/Stovari.desktop. Without a home directory either, there is no item.
std::optional<std::string> BandwidthViewController::findLaunchAtLoginItem() {
    std::string config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (auto home = platform::paths::homeDirectory()) {
        config = *home + "/.config";
    } else {
        return std::nullopt;
    }
    std::string item = config + "/autostart/Stovari.desktop";
    if (access(item.c_str(), F_OK) != 0) return std::nullopt;
    return item;
}

// Only a call from the box saves RunAtLoad. A call without a sender enables the units and leaves
// the saved switch as it is.
void BandwidthViewController::startStovariAction(bool fromSender) {
    bool wanted = fromSender ? startStovari_->isChecked() : true;
    if (fromSender) {
        // An entry left in place would be found by updateStartStovari() at the next activation,
        // which would enable the units again.
        if (!wanted) {
            if (auto item = findLaunchAtLoginItem()) std::remove(item->c_str());
        }
        write(wanted, "RunAtLoad");
    }
    // Failures are not reported: the box keeps the user's choice.
    facade().runProgram(
        {"systemctl", "--user", wanted ? "enable" : "disable", kAgentUnit, kMenuUnit});
}

// The switch is written before the notification goes out, so that a receiver reading it finds the
// new value. Without sup_ nothing was saved, so nothing is announced.
void BandwidthViewController::addOrRemoveSDriveIcon() {
    if (!sup_) return;
    write(addSDriveIcon_->isChecked(), "HideDesktopItem");
    postDistributedNotification(kChangeStateSDriveDesktopIconNotification);
}

void BandwidthViewController::enableFinderOverlayChanged() {
    write(finderOverlayEnabledCheckBox_->isChecked(), "kFinderOverlayEnabledKey");
    postDistributedNotification(kFinderOverlayChangedNotification);
}

// The observation tells only of later changes, so the options are also fetched once here, to catch
// up with what changed while the tab was not active.
void BandwidthViewController::becomeActive() {
    bandwidthObservation_.start({kIUserConnectorBandwidthOptionsChangedNotification}, nullptr,
                                [this](const platform::Notification&) {
                                    updateBroadwidthOptionsData();
                                    updateView();
                                });
    updateStartStovari();
    updateBroadwidthOptionsData();
    updateView();
    ViewControllerWithStatus::becomeActive();
}

void BandwidthViewController::becomeNotActive() {
    bandwidthObservation_.stop();
    ViewControllerWithStatus::becomeNotActive();
}

// An older login item that still exists counts as a wish to start at login, and the units are
// enabled for it at each activation. The boxes are then read again from the saved switches, which
// may have changed since the tab was last shown.
void BandwidthViewController::updateStartStovari() {
    if (stovariOpenAtLoginEnabled()) startStovariAction(false);
    setChecked(startStovari_, readSwitch("RunAtLoad"));
    setChecked(addSDriveIcon_, readSwitch("HideDesktopItem"));
    setChecked(finderOverlayEnabledCheckBox_, readSwitch("kFinderOverlayEnabledKey"));
}

// Replaces the working copy, and leaves it null when the connector has no options; the actions
// then send nothing. Call updateView() afterwards, or the widgets keep showing the old values.
void BandwidthViewController::updateBroadwidthOptionsData() {
    auto options = userConnector()->bandwidthOptions();
    bandwidthOptions_ = options ? options->mutableCopy() : nullptr;
}

// Without options the tab shows 0%, the first idle choice and an unchecked sleep box.
void BandwidthViewController::updateView() {
    int64_t active = bandwidthOptions_ ? bandwidthOptions_->activeBandwidth() : 0;
    int64_t idle = bandwidthOptions_ ? bandwidthOptions_->idleBandwidth() : 0;
    {
        // Unblocked, setValue() would emit valueChanged, and the slider's action would send the
        // options just received back to the agent.
        QSignalBlocker activeBlocker(activeBandwidthSlider_);
        QSignalBlocker idleBlocker(idleBandwidthSlider_);
        activeBandwidthSlider_->setValue(static_cast<int>(active));
        idleBandwidthSlider_->setValue(static_cast<int>(idle));
    }
    // Set by hand, because the blocked sliders do not run the actions that normally update these
    // texts.
    activeBandwidthTextField_->setText(percentText(active));
    idleBandwidthTextField_->setText(percentText(idle));
    {
        QSignalBlocker blocker(idlePopUp_);
        idlePopUp_->setCurrentIndex(
            bandwidthOptions_ ? static_cast<int>(bandwidthOptions_->computerIdleFor()) : 0);
    }
    setChecked(turnSleepModeOff_, bandwidthOptions_ && bandwidthOptions_->turnSleepModeOff());
}
