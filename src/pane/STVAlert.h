#pragma once

#include <functional>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

// Alerts of the settings window: window-modal, opened without blocking. Their buttons answer
// codes in order, the first kFirstButton. Each carries the icon of what it tells.
namespace STVAlert {

enum class Icon {
    kInformation,  // something was done, or there is nothing to do
    kQuestion,     // asks before something that loses nothing
    kCaution,      // asks before something that loses work or data
    kFailure,      // something could not be done
};

inline constexpr int kFirstButton = 1000;
inline constexpr int kSecondButton = 1001;
inline constexpr int kThirdButton = 1002;

using DidEnd = std::function<void(int code)>;

// Shows the alert on the window of `window`; `didEnd` (when given) hears the button's code once.
QMessageBox* beginSheet(QWidget* window, Icon icon, const std::string& message,
                        const std::string& informativeText, const std::vector<std::string>& buttons,
                        DidEnd didEnd = {});
// Closes the alert as if a button of that code had been pressed.
void endSheet(QMessageBox* alert, int code);

}  // namespace STVAlert
