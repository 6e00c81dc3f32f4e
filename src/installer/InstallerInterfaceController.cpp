/*
 * Takes one engine message at a time, changes the window accordingly and gives the text to send
 * back. An alert of a failed action is tried first, and it alone yields an answer from the user;
 * the rest are commands split into words, matched by name and word count. The parsing runs on the
 * calling thread, and just the resulting change is carried to the main thread.
 */
#include "installer/InstallerInterfaceController.h"

#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <charconv>

#include "common/CommandParser.h"
#include "common/LocalMessages.h"
#include "install/InstallMessages.h"
#include "installer/InstallerAlerts.h"

namespace {

// The integer at the start of a word, as the engine writes numbers; nothing without one.
std::optional<long long> integerValue(const std::string& word) {
    long long value = 0;
    const char* begin = word.data();
    // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over: "+40"
    // gives 40. Text after the digits is ignored, so "40x" gives 40 too.
    if (!word.empty() && word.front() == '+') ++begin;
    auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
    if (error != std::errc() || end == begin) return std::nullopt;
    return value;
}

}  // namespace

InstallerInterfaceController::InstallerInterfaceController(QLabel* progressMessageUI,
                                                           QProgressBar* progressIndicatorUI,
                                                           InstallerAlerts& alerts)
    : progressMessageUI_(progressMessageUI),
      progressIndicatorUI_(progressIndicatorUI),
      alerts_(alerts) {}

std::string InstallerInterfaceController::handleMessageFromSetupEngine(const std::string& message) {
    // The blocking connection returns after the change has run, which lets callers capture locals
    // by reference and read the answer afterwards. A blocking call from the main thread to itself
    // would deadlock, hence the direct connection there.
    auto onMain = [this](auto&& change) {
        QMetaObject::invokeMethod(this, std::forward<decltype(change)>(change),
                                  QThread::currentThread() == thread()
                                      ? Qt::DirectConnection
                                      : Qt::BlockingQueuedConnection);
    };
    if (auto alert = InstallMessages::readErrorAlert(message)) {
        int answer = 0;
        onMain([&] { answer = showErrorLabel(alert->label, alert->text, alert->critical); });
        return InstallMessages::answerText(answer);
    }
    auto words = CommandParser::parseCommandString(message);
    if (words.empty()) return "";
    const std::string& command = words[0];
    // The counts include the command word. A command with another count matches no branch and
    // falls through to the empty answer.
    if (command == LocalMessages::kSetProgressIndicator && words.size() == 3) {
        auto value = integerValue(words[1]);
        // A value outside the bar's range is dropped, not clamped: after 40, a message with 101
        // leaves the bar at 40.
        if (value && *value >= 0 && *value <= 100) {
            onMain([this, v = static_cast<int>(*value)] { setProgressIndicator(v); });
        }
    } else if (command == LocalMessages::kSetProgressMessage && words.size() == 3) {
        onMain([this, text = words[1]] { setProgressMessage(text); });
    } else if (command == LocalMessages::kShowInstallationCompleteMessage && words.size() == 2) {
        onMain([this] { showInstallationCompleteMessage(); });
    } else if (command == LocalMessages::kSetInstallationCompleteMessage && words.size() == 4) {
        // This just stores the texts. They must arrive before the command that shows them, or the
        // alert appears with an empty text under its default label.
        onMain([this, text = words[1], label = words[2]] {
            setInstallationCompleteMessage(text, label);
        });
    }
    return "";
}

void InstallerInterfaceController::setProgressIndicator(int value) {
    progressIndicatorUI_->setValue(value);
}

void InstallerInterfaceController::setProgressMessage(const std::string& text) {
    progressMessageUI_->setText(QString::fromStdString(text));
}

void InstallerInterfaceController::setInstallationCompleteMessage(const std::string& text,
                                                                  const std::string& label) {
    installationCompleteMessage_ = text;
    installationCompleteMessageLabel_ = label;
}

void InstallerInterfaceController::showInstallationCompleteMessage() {
    alerts_.inform(installationCompleteMessageLabel_, installationCompleteMessage_);
}

int InstallerInterfaceController::showErrorLabel(const std::string& label, const std::string& text,
                                                 bool critical) {
    if (silentMode_) return 1;
    // Button 0 is the default, so a non-critical failure has "Cancel" as its default and 1 means
    // going on. A critical one has no second button to offer.
    return alerts_.show(critical ? InstallerAlerts::Kind::Error : InstallerAlerts::Kind::Caution,
                        label, text, critical ? "OK" : "Cancel", critical ? "" : "Continue anyway");
}
