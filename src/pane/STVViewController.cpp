/*
 * Creates a screen's widget lazily and runs the activity hooks only on a real change of state.
 */
#include "pane/STVViewController.h"

#include <QWidget>

STVViewController::STVViewController() = default;

STVViewController::~STVViewController() {
    // The QPointer is null if a parent widget has already destroyed the view, so it isn't deleted
    // twice.
    delete view_.data();
}

QWidget* STVViewController::view() {
    if (view_.isNull()) {
        // Stored before the hook runs, so a hook that calls view() doesn't load again.
        view_ = loadView().release();
        awakeFromNib();
    }
    return view_.data();
}

void STVViewController::activate() {
    if (active_) return;
    active_ = true;
    becomeActive();
}

void STVViewController::deactivate() {
    if (!active_) return;
    active_ = false;
    becomeNotActive();
}

int STVViewController::shouldUnselectPreferencePane(STVShouldUnselectReplyReceiver*) {
    return kUnselectNow;
}

std::unique_ptr<QWidget> STVViewController::loadView() {
    return std::make_unique<QWidget>();
}
