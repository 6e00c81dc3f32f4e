/*
 * Builds and takes apart the folder request, whose path travels unquoted because everything after
 * the separator belongs to it.
 */
#include "common/LocalMessages.h"

namespace LocalMessages {

std::string mkdirMessage(const std::string& path) {
    return std::string(kMkdirCommand) + " " + path;
}

std::optional<std::string> folderOfFolderRequest(const std::string& message) {
    const std::string command = kMkdirCommand;
    if (message.compare(0, command.size(), command) != 0) return std::nullopt;
    // Also turns away "mkdir " with nothing after the space.
    if (message.size() <= command.size() + 1) return std::nullopt;
    return message.substr(command.size() + 1);
}

}  // namespace LocalMessages
