#pragma once

#include <chrono>
#include <optional>
#include <string>

// The messages the system's programs send each other (see UDPServer), one text a datagram.
// The update tool and the installer application split a message into words with
// CommandParser and act only when its first word and its word count match; the root daemon
// reads its messages whole.
namespace LocalMessages {

// Settings window -> root daemon: "mkdir", a space, an absolute folder path. The daemon
// answers the sender with kFolderCreated or a text saying why not.
inline constexpr char kMkdirCommand[] = "mkdir";
inline constexpr char kFolderCreated[] = "done";
// Update tool -> root daemon: the user's id. The daemon answers kUpdateStarted, kUpdateBusy
// while another update is being installed, or a sentence saying why the update was not
// installed. It answers once the update launcher has given its verdict (kUpdateStarted when
// the setup engine is about to run, else the sentence), or kUpdateStarted when the launcher is
// still preparing the package after kUpdateVerdictWait.
inline constexpr char kUpdateStarted[] = "started";
inline constexpr char kUpdateBusy[] = "busy";
inline constexpr std::chrono::seconds kUpdateVerdictWait{50};

// Download tool -> update tool.
inline constexpr char kUpdateProgressBar[] = "updateProgressBar";                // 2 words
inline constexpr char kUpdateProgressBarMessage[] = "updateProgressBarMessage";  // 2 words
inline constexpr char kShowErrorAndExit[] = "showErrorAndExit";                  // 3 words
inline constexpr char kRunUpdateApplicationAndExit[] = "runUpdateApplicationAndExit";

// Installer core -> installer application; every message ends with a line feed.
inline constexpr char kSetProgressIndicator[] = "setProgressIndicator";                        // 3
inline constexpr char kSetProgressMessage[] = "setProgressMessage";                            // 3
inline constexpr char kShowInstallationCompleteMessage[] = "showInstallationCompleteMessage";  // 2
inline constexpr char kSetInstallationCompleteMessage[] = "setInstallationCompleteMessage";    // 4

std::string mkdirMessage(const std::string& path);

// The folder of a folder request: a message whose first five characters are "mkdir" asks
// for the folder named by everything from its seventh character on (spaces kept). Nothing for
// any other message, and for the five letters alone.
std::optional<std::string> folderOfFolderRequest(const std::string& message);

}  // namespace LocalMessages
