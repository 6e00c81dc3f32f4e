#include "tray/StatusMenu.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QWidgetAction>

namespace {

constexpr int kRowWidth = 260;
constexpr int kRowHeight = 24;
constexpr int kRowIndent = 20;

QLabel* rowLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

}  // namespace

StatusMenu::StatusMenu() : menu_(std::make_unique<QMenu>()) {
    QMenu* menu = menu_.get();
    menu->setMinimumWidth(kRowWidth);

    menuItemLogInOrSignUp = menu->addAction(QObject::tr("Log In or Sign Up…"));
    menuItemEmail = menu->addAction(QString());
    menuItemEmail->setEnabled(false);

    progressView = new QWidget(menu);
    progressView->setFixedSize(kRowWidth, kRowHeight);
    auto* progressRow = new QHBoxLayout(progressView);
    progressRow->setContentsMargins(kRowIndent, 2, 10, 2);
    progressLabelCell = rowLabel(progressView);
    progressLabelCell->setText(QObject::tr("50% backed up"));
    progressIndicator = new QProgressBar(progressView);
    progressIndicator->setRange(0, 100);
    progressIndicator->setTextVisible(false);
    progressIndicator->setFixedWidth(110);
    progressRow->addWidget(progressLabelCell, 1);
    progressRow->addWidget(progressIndicator);
    menuItemProgress = new QWidgetAction(menu);
    menuItemProgress->setDefaultWidget(progressView);
    menu->addAction(menuItemProgress);

    auto* spaceView = new QWidget(menu);
    auto* spaceRow = new QHBoxLayout(spaceView);
    spaceRow->setContentsMargins(kRowIndent, 2, 10, 2);
    spaceLabel = rowLabel(spaceView);
    spaceLabel->setTextFormat(Qt::RichText);
    spaceRow->addWidget(spaceLabel);
    menuItemSpace = new QWidgetAction(menu);
    menuItemSpace->setDefaultWidget(spaceView);
    menu->addAction(menuItemSpace);

    menuLine = menu->addSeparator();
    menuItemGetMoreSpace = menu->addAction(QObject::tr("Get More Space…"));
    menuItemOpenStovariDrive = menu->addAction(QObject::tr("Open (s) Drive"));
    menuItemPreferences = menu->addAction(QObject::tr("Preferences…"));
    menu->addSeparator();
    menuItemVisitStovariOnline = menu->addAction(QObject::tr("Visit Stovari Online"));
    menuItemQuit = menu->addAction(QObject::tr("Quit Stovari"));

    // Until the agent says otherwise, nobody is logged in.
    for (QAction* item : {menuItemEmail, static_cast<QAction*>(menuItemSpace), menuLine,
                          menuItemGetMoreSpace, menuItemOpenStovariDrive, menuItemPreferences})
        item->setVisible(false);
}

StatusMenu::~StatusMenu() = default;

void StatusMenu::setEmail(const std::string& email) {
    // A "&" would read as a shortcut mark.
    menuItemEmail->setText(QString::fromStdString(email).replace("&", "&&"));
}

void StatusMenu::setSpace(const std::string& text, size_t redLength) {
    QString red = QString::fromStdString(text.substr(0, redLength)).toHtmlEscaped();
    QString rest = QString::fromStdString(text.substr(redLength)).toHtmlEscaped();
    spaceLabel->setText(red.isEmpty() ? rest
                                      : QStringLiteral("<span style=\"color:#d00000\">") + red +
                                            QStringLiteral("</span>") + rest);
    spaceLabel->setProperty("plainText", QString::fromStdString(text));
}

std::string StatusMenu::spaceText() const {
    return spaceLabel->property("plainText").toString().toStdString();
}
