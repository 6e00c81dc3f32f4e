/*
 * Shows a turning spinner over a half-transparent gray fill while enabled and paints nothing
 * otherwise. setActivityEnabled() starts or stops a timer whose ticks advance angle_ and ask for a
 * repaint, and paintEvent() draws the spokes from that angle.
 */
#include "pane/backup/STVActivityView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

namespace {

constexpr int kSpinnerSize = 32;
constexpr int kStepMilliseconds = 80;
constexpr int kStepDegrees = 30;

}  // namespace

STVActivityView::STVActivityView(QWidget* parent) : QWidget(parent), spinner_(new QTimer(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    spinner_->setInterval(kStepMilliseconds);
    QObject::connect(spinner_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees make a full turn, at 80 milliseconds each just under a
        // second; 330 wraps to 0.
        angle_ = (angle_ + kStepDegrees) % 360;
        update();
    });
}

void STVActivityView::setActivityEnabled(bool enabled) {
    if (enabled == activityEnabled_) return;
    activityEnabled_ = enabled;
    if (enabled)
        spinner_->start();
    else
        spinner_->stop();
    // One more repaint is needed when disabling, as no tick follows to clear the overlay.
    update();
}

bool STVActivityView::isSpinning() const {
    return spinner_->isActive();
}

void STVActivityView::paintEvent(QPaintEvent* event) {
    if (!activityEnabled_) return;
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.5f));
    painter.setRenderHint(QPainter::Antialiasing);
    QRect spinner(width() / 2 - kSpinnerSize / 2, height() / 2 - kSpinnerSize / 2, kSpinnerSize,
                  kSpinnerSize);
    // Twelve spokes, the one at the current angle darkest, fading behind it.
    painter.translate(spinner.center());
    for (int spoke = 0; spoke < 12; ++spoke) {
        painter.save();
        painter.rotate(angle_ - spoke * kStepDegrees);
        QColor colour = Qt::white;
        // Dividing by 13 keeps the last spoke faintly visible: spoke 11 has an alpha of about
        // 0.15.
        colour.setAlphaF(1.0f - spoke / 13.0f);
        painter.setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(0, -kSpinnerSize / 4, 0, -kSpinnerSize / 2);
        painter.restore();
    }
}
