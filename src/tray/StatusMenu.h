#pragma once

#include <memory>
#include <string>

class QAction;
class QMenu;

// The tray's menu and its items, as the status controller shows and hides them: log in, the
// account's e-mail, the progress row (taken out of the menu and put back at index 2), the free
// room, the account's commands, the web site and quitting. Every row is a plain action with a
// text: a desktop's tray host draws the menu itself from what the bus can carry (the
// StatusNotifierItem's menu), which has no place for widgets.
class StatusMenu {
  public:
    StatusMenu();
    ~StatusMenu();
    StatusMenu(const StatusMenu&) = delete;
    StatusMenu& operator=(const StatusMenu&) = delete;

    QMenu* statusMenu() const { return menu_.get(); }

    QAction* menuItemLogInOrSignUp = nullptr;
    QAction* menuItemEmail = nullptr;
    QAction* menuItemProgress = nullptr;
    QAction* menuItemSpace = nullptr;
    QAction* menuLine = nullptr;
    QAction* menuItemGetMoreSpace = nullptr;
    QAction* menuItemOpenStovariDrive = nullptr;
    QAction* menuItemPreferences = nullptr;
    QAction* menuItemVisitStovariOnline = nullptr;
    QAction* menuItemQuit = nullptr;

    void setEmail(const std::string& email);
    // The progress row: "NN% backed up".
    void setProgress(int percent);
    int progress() const { return progress_; }
    // The first `redLength` bytes (a whole number of characters) are the overdrawn part, shown
    // in parentheses by the text itself; the row carries a warning mark meanwhile.
    void setSpace(const std::string& text, size_t redLength);
    std::string spaceText() const;
    bool spaceOverdrawn() const { return spaceOverdrawn_; }

  private:
    std::unique_ptr<QMenu> menu_;
    int progress_ = 50;
    bool spaceOverdrawn_ = false;
};
