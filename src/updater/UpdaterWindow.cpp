/*
 * Builds the update tool's window and keeps its bar in one of two modes: a range of 0 to 0 means
 * busy, any other shows a figure. Closing is left to the callback given by setShouldClose.
 */
#include "updater/UpdaterWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

UpdaterWindow::UpdaterWindow(QWidget* parent)
    : QWidget(parent),
      progressBarMessage_(new QLabel(this)),
      progressBarIndicator_(new QProgressBar(this)),
      cancelButton_(new QPushButton(tr("Cancel"), this)) {
    setWindowTitle("Stovari Update");
    // Messages of other programs are shown here, so markup in them must appear as typed.
    progressBarMessage_->setTextFormat(Qt::PlainText);
    progressBarIndicator_->setRange(0, 0);
    progressBarIndicator_->setTextVisible(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->addWidget(progressBarMessage_);
    layout->addWidget(progressBarIndicator_);
    layout->addLayout(buttons);
    resize(420, 130);
}

void UpdaterWindow::showFailure(const std::string& sentence) {
    progressBarMessage_->setText(QString::fromStdString(sentence));
    // A maximum of 0 means no figure came; a bar at 40 stays at 40.
    if (progressBarIndicator_->maximum() == 0) {
        progressBarIndicator_->setRange(0, 100);
        progressBarIndicator_->setValue(0);
    }
}

void UpdaterWindow::closeEvent(QCloseEvent* event) {
    // Without a callback the window simply closes.
    if (!shouldClose_ || shouldClose_())
        event->accept();
    else
        event->ignore();
}
