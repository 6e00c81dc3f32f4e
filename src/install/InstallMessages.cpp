/*
 * Builds and reads the texts exchanged between the setup engine and its window. Commands are words
 * separated by spaces and closed by "YES" and a line feed, while an alert is four fields separated
 * by NUL, which readErrorAlert() takes apart again. The window's answer travels back as "0" or
 * "1".
 */
#include "install/InstallMessages.h"

#include <vector>

#include "common/LocalMessages.h"

namespace InstallMessages {
namespace {

constexpr char kErrorAlert[] = "showErrorLabel";
constexpr char kFieldSeparator = '\0';

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

std::string setProgressIndicator(const std::string& value) {
    return std::string(LocalMessages::kSetProgressIndicator) + " " + value + " YES\n";
}

std::string setProgressMessage(const std::string& text) {
    return std::string(LocalMessages::kSetProgressMessage) + " " + quoted(text) + " YES\n";
}

std::string showInstallationCompleteMessage() {
    return std::string(LocalMessages::kShowInstallationCompleteMessage) + " YES\n";
}

std::string setInstallationCompleteMessage(const std::string& text, const std::string& label) {
    return std::string(LocalMessages::kSetInstallationCompleteMessage) + " " + quoted(text) + " " +
           quoted(label) + " YES\n";
}

std::string errorAlert(const ErrorAlert& alert) {
    std::string message = kErrorAlert;
    message += kFieldSeparator;
    message += alert.critical ? "YES" : "NO";
    message += kFieldSeparator;
    message += alert.label;
    message += kFieldSeparator;
    message += alert.text;
    return message;
}

std::optional<ErrorAlert> readErrorAlert(const std::string& message) {
    // Starts with one empty field, so three separators give four fields and an empty label or text
    // still counts as a field.
    std::vector<std::string> fields(1);
    for (char c : message) {
        if (c == kFieldSeparator) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    if (fields.size() != 4 || fields[0] != kErrorAlert) return std::nullopt;
    if (fields[1] != "YES" && fields[1] != "NO") return std::nullopt;
    // The order follows errorAlert(): name, critical, label, text.
    return ErrorAlert{fields[2], fields[3], fields[1] == "YES"};
}

std::string answerText(int answer) {
    // Any answer other than 0 is sent as "1".
    return answer == 0 ? "0" : "1";
}

std::optional<int> readAnswer(const std::string& message) {
    // The whole message must match, so "1\n" or "01" gives nothing.
    if (message == "0") return 0;
    if (message == "1") return 1;
    return std::nullopt;
}

}  // namespace InstallMessages
