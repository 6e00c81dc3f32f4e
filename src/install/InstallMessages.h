#pragma once

#include <optional>
#include <string>

// The messages the setup engine sends the installer window while it installs, one text a
// message. Every text ends with a line feed, which stays on the last word; the window splits a
// text into words and acts only when word 0 and the word count match a command. Stateless.
namespace InstallMessages {

// The commands' names are LocalMessages'; the window splits a text with CommandParser.
std::string setProgressIndicator(const std::string& value);
std::string setProgressMessage(const std::string& text);
std::string showInstallationCompleteMessage();
std::string setInstallationCompleteMessage(const std::string& text, const std::string& label);

// A failed action's alert, which the engine cannot show itself (it has no display): the window
// shows it and answers with answerText(). Its fields are separated by NUL bytes, which no
// property-list text holds, so labels and texts with quotes or spaces arrive unchanged.
struct ErrorAlert {
    std::string label;
    std::string text;
    bool critical = true;
};
std::string errorAlert(const ErrorAlert& alert);
std::optional<ErrorAlert> readErrorAlert(const std::string& message);
// The button the user chose: 0 the default ("OK" or "Cancel"), 1 the alternate.
std::string answerText(int answer);
std::optional<int> readAnswer(const std::string& message);

}  // namespace InstallMessages
