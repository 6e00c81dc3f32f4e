#pragma once

#include <memory>
#include <string>
#include <vector>

class QProcess;

// What the tray asks of the system, each as a program with an argument vector (never a shell).
namespace SystemCommands {

// Runs the program (found on the search path) and waits for it; false when it did not start
// or did not end with status 0.
bool runAndWait(const std::vector<std::string>& argv);
// Starts the program on its own, without waiting; false when it did not start.
bool startDetached(const std::vector<std::string>& argv);
// Opens an address in the user's browser, a folder in the file manager.
bool openInBrowser(const std::string& url);
bool openFolder(const std::string& path);
// Sends kChangeStateSDriveDesktopIconNotification on the session bus.
void postChangeStateSDriveDesktopIcon();

}  // namespace SystemCommands

// The settings windows this tray started, so that quitting can end them (and no others).
class SettingsWindows {
  public:
    explicit SettingsWindows(std::string program);
    ~SettingsWindows();
    SettingsWindows(const SettingsWindows&) = delete;
    SettingsWindows& operator=(const SettingsWindows&) = delete;

    bool open();
    // Asks each one still running to end (SIGTERM), and waits a little for it.
    void endAll();
    size_t running() const;

  private:
    std::string program_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};
