/*
 * Turns lists of text boxes and buttons into widgets. The constructor only stores the lists;
 * loadView() builds the widgets and records them in the same order, so an index into boxes_ also
 * fits boxViews_. Later text changes go to both.
 */
#include "pane/backup/STVSetupWizardPageViewController.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "pane/backup/STVTextBoxWithImage.h"

STVSetupWizardPageViewController::STVSetupWizardPageViewController(double height,
                                                                   std::vector<TextBox> boxes,
                                                                   std::vector<Button> buttons)
    : height_(height), boxes_(std::move(boxes)), buttons_(std::move(buttons)) {}

QPushButton* STVSetupWizardPageViewController::button(const std::string& title) {
    // Asks for the view first, because buttonViews_ stays empty until loadView() has run.
    view();
    for (QPushButton* found : buttonViews_)
        if (found->text().toStdString() == title) return found;
    return nullptr;
}

void STVSetupWizardPageViewController::setBoxText(size_t index, const std::string& html) {
    if (index >= boxes_.size()) return;
    boxes_[index].html = html;
    // Before loadView() there is no widget to update; the text stored above is then used when the
    // box is built.
    if (index < boxViews_.size()) boxViews_[index]->setText(html, boxes_[index].imageName);
}

std::unique_ptr<QWidget> STVSetupWizardPageViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(16, 12, 16, 10);
    layout->setSpacing(10);
    for (const TextBox& box : boxes_) {
        auto* textBox = new STVTextBoxWithImage;
        textBox->setText(box.html, box.imageName);
        boxViews_.push_back(textBox);
        layout->addWidget(textBox);
    }
    // Takes up the spare height, which keeps the button row at the bottom.
    layout->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (const Button& button : buttons_) {
        auto* buttonView = new QPushButton(QString::fromStdString(button.title));
        // The closure owns a copy, so it does not depend on the loop's reference.
        auto pressed = button.pressed;
        QObject::connect(buttonView, &QPushButton::clicked, buttonView, [pressed] { pressed(); });
        buttonViews_.push_back(buttonView);
        row->addWidget(buttonView);
    }
    layout->addLayout(row);
    return view;
}
