#pragma once

#include <chrono>
#include <string>

// What the settings programs ask of the desktop. Needs the Qt application object.

// Posted (no object) when the desktop's regional settings changed, so texts that show dates
// are written again.
inline constexpr const char* kUserDefaultsDidChangeNotification =
    "kUserDefaultsDidChangeNotification";

// Opens the address in the user's default browser.
void openURLInBrowser(const std::string& url);

// The date as the desktop's short date, without the time.
std::string shortDateText(std::chrono::system_clock::time_point date);

// From now on, posts kUserDefaultsDidChangeNotification whenever the application hears that the
// desktop's locale changed.
void postDesktopSettingsChanges();
