#pragma once

#include <QObject>
#include <string>

class InstallerAlerts;
class QLabel;
class QProgressBar;

// Turns the setup engine's messages into what the window shows: the status line, the progress
// bar, the completion alert and the alerts of failed actions. handleMessageFromSetupEngine()
// is called on the listener's thread and carries every change over to the main thread; the
// other methods run on the main thread.
class InstallerInterfaceController : public QObject {
  public:
    InstallerInterfaceController(QLabel* progressMessageUI, QProgressBar* progressIndicatorUI,
                                 InstallerAlerts& alerts);

    void setSilentMode(bool silentMode) { silentMode_ = silentMode; }

    // The answer to send back for an alert of a failed action, or "" when the message asks for
    // none.
    std::string handleMessageFromSetupEngine(const std::string& message);

    void setProgressIndicator(int value);
    void setProgressMessage(const std::string& text);
    void setInstallationCompleteMessage(const std::string& text, const std::string& label);
    void showInstallationCompleteMessage();
    // Nothing in silent mode (gives 1); otherwise an alert with "OK" and, when not critical,
    // "Continue anyway".
    int showErrorLabel(const std::string& label, const std::string& text, bool critical);

  private:
    QLabel* progressMessageUI_;
    QProgressBar* progressIndicatorUI_;
    InstallerAlerts& alerts_;
    std::string installationCompleteMessageLabel_ = "Installation complete";
    std::string installationCompleteMessage_;
    bool silentMode_ = false;
};
