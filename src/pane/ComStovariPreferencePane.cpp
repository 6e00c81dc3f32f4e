/*
 * Ties the window's show and close events to the main view controller. The first show builds the
 * main view, a show while unselected activates the controller, and an accepted close deactivates
 * it. A close that has to wait is ignored, and replyToShouldUnselect() repeats it once the screen
 * agrees.
 */
#include "pane/ComStovariPreferencePane.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "pane/STVMainViewController.h"

ComStovariPreferencePane::ComStovariPreferencePane(std::string bundle)
    : mainViewController_(std::make_unique<STVMainViewController>(std::move(bundle))) {
    setWindowTitle("Stovari");
    setFixedWidth(kWindowWidth);
}

// Deactivates the screens while the controller and the child widgets still exist.
ComStovariPreferencePane::~ComStovariPreferencePane() {
    mainViewController_->deactivate();
}

QWidget* ComStovariPreferencePane::loadMainView() {
    // Later shows end here, so the layout and the height are set only once.
    if (mainView_) return mainView_;
    mainViewController_->prepareToReuse();
    mainView_ = mainViewController_->view();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mainView_);
    mainView_->show();
    double height = mainViewController_->preferedHeight();
    if (height != STVViewController::kNoPreferredHeight) {
        setFixedHeight(static_cast<int>(height));
        resize(kWindowWidth, static_cast<int>(height));
    }
    // The screen was placed before the main view had its size.
    layout->setGeometry(rect());
    mainViewController_->updateCurrentVisibleViewController(
        mainViewController_->currentVisibleViewController(), false);
    return mainView_;
}

void ComStovariPreferencePane::didSelect() {
    selected_ = true;
    mainViewController_->activate();
}

void ComStovariPreferencePane::didUnselect() {
    selected_ = false;
    mainViewController_->deactivate();
}

int ComStovariPreferencePane::shouldUnselect() {
    return mainViewController_->shouldUnselectPreferencePane(this);
}

// An answer nobody waits for is dropped. On approval, close() leads back to closeEvent(), where
// unselectApproved_ lets this one close through without asking again.
void ComStovariPreferencePane::replyToShouldUnselect(bool unselect) {
    if (!waitingForReply_) return;
    waitingForReply_ = false;
    if (!unselect) return;
    unselectApproved_ = true;
    close();
}

void ComStovariPreferencePane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    loadMainView();
    // A show event can also come while the window is selected, such as after minimising.
    if (!selected_) didSelect();
}

void ComStovariPreferencePane::closeEvent(QCloseEvent* event) {
    int answer = STVViewController::kUnselectNow;
    if (unselectApproved_) {
        unselectApproved_ = false;
    } else if (waitingForReply_) {
        answer = STVViewController::kUnselectCancel;
    } else {
        answer = shouldUnselect();
    }
    if (answer == STVViewController::kUnselectCancel ||
        answer == STVViewController::kUnselectLater) {
        // A second close during the wait is refused but must not end the wait.
        waitingForReply_ = waitingForReply_ || answer == STVViewController::kUnselectLater;
        event->ignore();
        return;
    }
    event->accept();
    if (selected_) didUnselect();
}
