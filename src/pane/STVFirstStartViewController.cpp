/*
 * Shows a welcome screen with two choices and passes the chosen one on. loadView() gives the radio
 * buttons the IDs 0 and 1 in radioGroup_; a click on Next calls nextButtonHandler(), which reads
 * the checked ID and tells the delegate which screen to show.
 */
#include "pane/STVFirstStartViewController.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "pane/ILoginSignUpSwitcher.h"

std::unique_ptr<QWidget> STVFirstStartViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(60, 24, 60, 20);
    auto* title = new QLabel("Welcome to Stovari");
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addWidget(
        new QLabel("Stovari backs up your files online. How would you like to begin?"));
    layout->addSpacing(8);
    // A button group only handles the choice and its IDs. It neither shows nor owns the buttons,
    // so they are added to the layout too.
    radioGroup_ = new QButtonGroup(view.get());
    auto* create = new QRadioButton("Create a new Stovari account");
    auto* login = new QRadioButton("Log in to my Stovari account");
    // One choice is checked from the start, so Next finds a real ID and not the -1 that stands for
    // none.
    create->setChecked(true);
    // nextButtonHandler() compares with this 0, so the ID must change in both places.
    radioGroup_->addButton(create, 0);
    radioGroup_->addButton(login, 1);
    layout->addWidget(create);
    layout->addWidget(login);
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* next = new QPushButton("Next");
    next->setDefault(true);
    buttons->addWidget(next);
    layout->addLayout(buttons);
    QObject::connect(next, &QPushButton::clicked, [this] { nextButtonHandler(); });
    return view;
}

void STVFirstStartViewController::nextButtonHandler() {
    // Without a delegate, Next does nothing.
    if (delegate_ == nullptr) return;
    // Before the view is loaded the group is null, and the call leads to the login screen.
    if (radioGroup_ && radioGroup_->checkedId() == 0) {
        delegate_->showSignUp();
    } else {
        delegate_->showLogin();
    }
}
