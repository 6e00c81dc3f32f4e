/*
 * Builds the tray's menu once, with all its rows; later calls change only texts and the warning
 * icon. The QMenu owns the actions it creates, so the public item pointers are valid only as long
 * as `menu_`. At first the login, progress, web site and quit rows are visible.
 */
#include "tray/StatusMenu.h"

#include <QIcon>
#include <QMenu>

namespace {

constexpr int kRowWidth = 260;

// A "&" would read as a shortcut mark.
QString menuText(const std::string& text) {
    // "Tom & Co" becomes "Tom && Co", which Qt shows with a single "&".
    return QString::fromStdString(text).replace("&", "&&");
}

}  // namespace

StatusMenu::StatusMenu() : menu_(std::make_unique<QMenu>()) {
    QMenu* menu = menu_.get();
    menu->setMinimumWidth(kRowWidth);

    menuItemLogInOrSignUp = menu->addAction(QObject::tr("Log In or Sign Up…"));
    menuItemEmail = menu->addAction(QString());
    menuItemEmail->setEnabled(false);
    // Rows that only inform.
    menuItemProgress = menu->addAction(QString());
    menuItemProgress->setEnabled(false);
    // Gives the row its first text from the member's initial value: "50% backed up".
    setProgress(progress_);
    menuItemSpace = menu->addAction(QString());
    menuItemSpace->setEnabled(false);

    menuLine = menu->addSeparator();
    menuItemGetMoreSpace = menu->addAction(QObject::tr("Get More Space…"));
    menuItemOpenStovariDrive = menu->addAction(QObject::tr("Open (s) Drive"));
    menuItemPreferences = menu->addAction(QObject::tr("Preferences…"));
    menu->addSeparator();
    menuItemVisitStovariOnline = menu->addAction(QObject::tr("Visit Stovari Online"));
    menuItemQuit = menu->addAction(QObject::tr("Quit Stovari"));

    // Until the agent says otherwise, nobody is logged in.
    for (QAction* item : {menuItemEmail, menuItemSpace, menuLine, menuItemGetMoreSpace,
                          menuItemOpenStovariDrive, menuItemPreferences})
        item->setVisible(false);
}

StatusMenu::~StatusMenu() = default;

void StatusMenu::setEmail(const std::string& email) {
    menuItemEmail->setText(menuText(email));
}

void StatusMenu::setProgress(int percent) {
    progress_ = percent;
    menuItemProgress->setText(QStringLiteral("%1% backed up").arg(percent));
}

void StatusMenu::setSpace(const std::string& text, size_t redLength) {
    menuItemSpace->setText(menuText(text));
    // Only whether `redLength` is zero matters here: above zero sets the warning icon, and zero
    // takes it away again.
    spaceOverdrawn_ = redLength > 0;
    menuItemSpace->setIcon(spaceOverdrawn_ ? QIcon::fromTheme(QStringLiteral("dialog-warning"))
                                           : QIcon());
}

std::string StatusMenu::spaceText() const {
    // Reverses menuText(), so callers get back the text they gave to setSpace() and not the
    // doubled marks.
    return menuItemSpace->text().replace("&&", "&").toStdString();
}
