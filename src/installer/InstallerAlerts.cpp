/*
 * Shows the installer's alerts in two ways: as modal message boxes, which share one helper that
 * turns the clicked button into 0 or 1, and as a desktop notice that needs no answer. The notice
 * has a body in the base class, so an implementation may leave it as it is.
 */
#include "installer/InstallerAlerts.h"

#include <QMessageBox>
#include <QPushButton>

#include "platform/UserAlert.h"

void InstallerAlerts::notify(const std::string& label, const std::string& text) {
    platform::UserAlert::Alert alert;
    alert.header = label;
    alert.message = text;
    alert.level = platform::UserAlert::Level::Caution;
    platform::UserAlert::post(alert);
    platform::UserAlert::waitForPostedAlerts();
}

namespace {

int runMessageBox(QMessageBox::Icon icon, const std::string& label, const std::string& text,
                  const std::string& defaultButton, const std::string& alternateButton) {
    QMessageBox box;
    box.setIcon(icon);
    // Left to itself, QMessageBox guesses the format and would render a label that contains tags
    // as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(label));
    box.setInformativeText(QString::fromStdString(text));
    QPushButton* byDefault =
        box.addButton(QString::fromStdString(defaultButton), QMessageBox::AcceptRole);
    if (!alternateButton.empty()) {
        box.addButton(QString::fromStdString(alternateButton), QMessageBox::RejectRole);
    }
    box.setDefaultButton(byDefault);
    box.exec();
    // Whatever ends the box other than the default button counts as 1, even when there is no
    // alternate button.
    return box.clickedButton() == byDefault ? 0 : 1;
}

}  // namespace

int MessageBoxAlerts::show(Kind kind, const std::string& label, const std::string& text,
                           const std::string& defaultButton, const std::string& alternateButton) {
    const QMessageBox::Icon icon = kind == Kind::Error     ? QMessageBox::Critical
                                   : kind == Kind::Caution ? QMessageBox::Warning
                                                           : QMessageBox::Question;
    return runMessageBox(icon, label, text, defaultButton, alternateButton);
}

void MessageBoxAlerts::inform(const std::string& label, const std::string& text) {
    // With a single button there is nothing to choose, so the result is dropped.
    runMessageBox(QMessageBox::Information, label, text, "OK", "");
}
