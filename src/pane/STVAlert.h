#pragma once

#include <functional>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

// Alerts of the settings window: window-modal, opened without blocking. Their buttons answer
// codes in order, the first kFirstButton.
namespace STVAlert {

inline constexpr int kFirstButton = 1000;
inline constexpr int kSecondButton = 1001;
inline constexpr int kThirdButton = 1002;

using DidEnd = std::function<void(int code)>;

// Shows the alert on the window of `window`; `didEnd` (when given) hears the button's code once.
QMessageBox* beginSheet(QWidget* window, const std::string& message,
                        const std::string& informativeText, const std::vector<std::string>& buttons,
                        DidEnd didEnd = {});
// Closes the alert as if a button of that code had been pressed.
void endSheet(QMessageBox* alert, int code);

}  // namespace STVAlert
