#pragma once

#include <memory>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QWidget;
class QWidgetAction;

// The tray's menu and its items, as the status controller shows and hides them: log in, the
// account's e-mail, the progress row (taken out of the menu and put back at index 2), the free
// room, the account's commands, the web site and quitting.
class StatusMenu {
  public:
    StatusMenu();
    ~StatusMenu();
    StatusMenu(const StatusMenu&) = delete;
    StatusMenu& operator=(const StatusMenu&) = delete;

    QMenu* statusMenu() const { return menu_.get(); }

    QAction* menuItemLogInOrSignUp = nullptr;
    QAction* menuItemEmail = nullptr;
    QWidgetAction* menuItemProgress = nullptr;
    QWidgetAction* menuItemSpace = nullptr;
    QAction* menuLine = nullptr;
    QAction* menuItemGetMoreSpace = nullptr;
    QAction* menuItemOpenStovariDrive = nullptr;
    QAction* menuItemPreferences = nullptr;
    QAction* menuItemVisitStovariOnline = nullptr;
    QAction* menuItemQuit = nullptr;

    QWidget* progressView = nullptr;
    QProgressBar* progressIndicator = nullptr;
    QLabel* progressLabelCell = nullptr;
    QLabel* spaceLabel = nullptr;

    void setEmail(const std::string& email);
    // The first `redLength` bytes (a whole number of characters) are shown in red.
    void setSpace(const std::string& text, size_t redLength);
    std::string spaceText() const;

  private:
    std::unique_ptr<QMenu> menu_;
};
