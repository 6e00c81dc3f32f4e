/*
 * Sets a window's height directly or through timed steps; both ways drop a running timer first, so
 * two changes never compete.
 */
#include "pane/WindowHeightAnimation.h"

#include <QEasingCurve>
#include <QLayout>
#include <cmath>

void WindowHeightAnimation::setHeight(QWidget& window, int height) {
    timer_.reset();
    applyHeight(window, height);
}

void WindowHeightAnimation::animateHeight(QWidget& window, int height) {
    timer_.reset();
    if (window.height() == height) {
        applyHeight(window, height);
        return;
    }
    window_ = &window;
    from_ = window.height();
    to_ = height;
    stepsTaken_ = 0;
    timer_ = queue_.schedule(kStep, kStep, [this] { step(); });
}

void WindowHeightAnimation::step() {
    // The window may be destroyed between steps; the QPointer is then null and the timer ends.
    if (!window_) {
        timer_.reset();
        return;
    }
    ++stepsTaken_;
    // Step 12 gives 192 / 200 = 0.96; step 13 gives 208 / 200, capped at 1, and ends exactly on
    // the target.
    const double progress = std::min(1.0, static_cast<double>((kStep * stepsTaken_).count()) /
                                              static_cast<double>(kDuration.count()));
    const double eased = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(progress);
    // Counted from the starting height each time, so rounding errors don't add up.
    applyHeight(*window_, from_ + static_cast<int>(std::lround((to_ - from_) * eased)));
    if (progress >= 1.0) timer_.reset();
}

void WindowHeightAnimation::applyHeight(QWidget& window, int height) {
    const QRect frame = window.geometry();
    // The fixed height comes first, since the old limits would clamp the new geometry.
    window.setFixedHeight(height);
    window.setGeometry(frame.x(), frame.y(), frame.width(), height);
    if (window.layout()) window.layout()->setGeometry(window.rect());
}
