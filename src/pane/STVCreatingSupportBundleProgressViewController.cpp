/*
 * Builds the caption and the busy bar when the view is loaded; spinner_ only borrows the bar,
 * which the view owns through Qt's parent chain.
 */
#include "pane/STVCreatingSupportBundleProgressViewController.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

std::unique_ptr<QWidget> STVCreatingSupportBundleProgressViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(20, 16, 20, 16);
    layout->addWidget(new QLabel("Creating the support archive..."));
    spinner_ = new QProgressBar;
    // No range: the bar turns as soon as it is shown.
    spinner_->setRange(0, 0);
    // A bar without a range has no percentage to print.
    spinner_->setTextVisible(false);
    spinner_->setMinimumWidth(260);
    layout->addWidget(spinner_);
    return view;
}
