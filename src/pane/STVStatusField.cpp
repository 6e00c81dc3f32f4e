/*
 * Draws a status line whose visibility hangs on one flag, isNeedToShowStatus_. A new status sets
 * the flag and asks for a repaint; the timer started for kReady clears it again, and paintEvent
 * draws only while it is set.
 */
#include "pane/STVStatusField.h"

#include <QPainter>

STVStatusField::STVStatusField(MainQueue& mainQueue, QWidget* parent)
    : QWidget(parent), mainQueue_(mainQueue) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

STVStatusField::~STVStatusField() = default;

void STVStatusField::setCurrentStatus(int32_t status) {
    // A new field already has kReady but shows nothing, so setting kReady on it leaves it blank.
    // Repeating kReady later does not prolong its display either.
    if (status == currentStatus_) return;
    currentStatus_ = status;
    isNeedToShowStatus_ = true;
    update();
    startTimerForHidingLabelIfNeeded();
}

std::string STVStatusField::statusStringForStatus(int32_t status) {
    switch (status) {
        case kReady:
            return "Ready";
        case kCalculatingStorage:
            return "Calculating storage...";
        case kLoadingData:
            return "Loading data...";
        case kCommunicating:
            return "Communicating with server...";
        case kConfiguringBackup:
            return "Configuring Backup...";
        case kOffline:
            return "Offline. Please check Internet connection.";
        default:
            // An unknown status still counts as shown: the line then reads "Status: " with nothing
            // after it.
            return "";
    }
}

std::string STVStatusField::shownText() const {
    if (!isNeedToShowStatus_) return "";
    return "Status: " + statusStringForStatus(currentStatus_);
}

void STVStatusField::startTimerForHidingLabelIfNeeded() {
    // Drops the timer of an earlier kReady first, or it would hide the status that has just
    // replaced it.
    currentTimer_.reset();
    if (currentStatus_ != kReady) return;
    currentTimer_ = mainQueue_.schedule(kReadyShownFor, MainQueue::Clock::duration::zero(), [this] {
        currentTimer_.reset();
        isNeedToShowStatus_ = false;
        update();
    });
}

QSize STVStatusField::sizeHint() const {
    return QSize(200, fontMetrics().height() + 2);
}

void STVStatusField::paintEvent(QPaintEvent*) {
    if (!isNeedToShowStatus_) return;
    QPainter painter(this);
    QString text =
        fontMetrics().elidedText(QString::fromStdString(shownText()), Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop, text);
}
