/*
 * Shows message boxes that answer through a callback instead of blocking. beginSheet() fills a
 * Sheet with buttons and opens it; a click and endSheet() both lead to finish(), which closes the
 * box and reports the code. The Sheet deletes itself afterwards, so the returned pointer must not
 * be used once the alert has ended.
 */
#include "pane/STVAlert.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace {

class Sheet : public QMessageBox {
  public:
    Sheet(QWidget* parent, STVAlert::DidEnd didEnd)
        : QMessageBox(parent), didEnd_(std::move(didEnd)) {
        connect(this, &QMessageBox::buttonClicked, this, [this](QAbstractButton* button) {
            // The code follows the order of adding, not the place on screen: the third title
            // answers 1002.
            for (size_t i = 0; i < buttons_.size(); ++i)
                if (buttons_[i] == button) finish(STVAlert::kFirstButton + static_cast<int>(i));
        });
    }

    void add(const std::string& title) {
        // The first title accepts and is the default. With two titles the second is the only
        // reject button, which Qt also presses on Escape.
        auto role = buttons_.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        QPushButton* button = addButton(QString::fromStdString(title), role);
        if (buttons_.empty()) setDefaultButton(button);
        buttons_.push_back(button);
    }

    void finish(int code) {
        // The first answer wins, so didEnd_ is not called twice.
        if (ended_) return;
        ended_ = true;
        hide();
        // Deletion is deferred because this can run inside the box's own click signal.
        deleteLater();
        if (didEnd_) didEnd_(code);
    }

  private:
    STVAlert::DidEnd didEnd_;
    std::vector<QAbstractButton*> buttons_;
    bool ended_ = false;
};

QMessageBox::Icon boxIcon(STVAlert::Icon icon) {
    switch (icon) {
        case STVAlert::Icon::kInformation:
            return QMessageBox::Information;
        case STVAlert::Icon::kQuestion:
            return QMessageBox::Question;
        case STVAlert::Icon::kCaution:
            return QMessageBox::Warning;
        case STVAlert::Icon::kFailure:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

namespace STVAlert {

QMessageBox* beginSheet(QWidget* window, Icon icon, const std::string& message,
                        const std::string& informativeText, const std::vector<std::string>& buttons,
                        DidEnd didEnd) {
    // The sheet belongs to the top-level window around the given widget, or to none when that is
    // null.
    auto* alert = new Sheet(window ? window->window() : nullptr, std::move(didEnd));
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(boxIcon(icon));
    alert->setText(QString::fromStdString(message));
    alert->setInformativeText(QString::fromStdString(informativeText));
    for (const auto& title : buttons) alert->add(title);
    alert->open();
    return alert;
}

void endSheet(QMessageBox* alert, int code) {
    // Null, or a box not made by beginSheet(), is ignored.
    if (auto* sheet = dynamic_cast<Sheet*>(alert)) sheet->finish(code);
}

}  // namespace STVAlert
