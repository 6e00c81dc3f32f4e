#include "agent/watch/OtherFileSystems.h"

#include <fcntl.h>

#include <filesystem>

#include "common/LoggedOnce.h"
#include "common/STVLogger.h"
#include "platform/FileFacts.h"
#include "platform/XML.h"

namespace other_file_systems {

void noteNotFollowed(const std::string& mountPoint) {
    static LoggedOnce notFollowed("mounts of other file systems");
    if (notFollowed.first(mountPoint))
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelInfo, "",
            "Not backed up, as another file system is mounted there: " +
                XML::printableText(mountPoint),
            false);
}

std::optional<std::string> holding(const MountedVolume& volume, const std::string& localPath) {
    const auto place = volume.fromLocal(localPath);
    if (!place) return std::nullopt;
    std::filesystem::path folder = volume.mountPoint();
    const auto own = platform::files::fileSystemAt(AT_FDCWD, folder.c_str());
    if (!own) return std::nullopt;
    for (const auto& name : std::filesystem::path(place->text()).relative_path()) {
        folder /= name;
        const auto fileSystem = platform::files::fileSystemAt(AT_FDCWD, folder.c_str());
        // Gone on the way: whatever is there now is looked at when it is sent.
        if (!fileSystem) return std::nullopt;
        if (*fileSystem != *own) {
            noteNotFollowed(folder.native());
            return folder.native();
        }
    }
    return std::nullopt;
}

}  // namespace other_file_systems
