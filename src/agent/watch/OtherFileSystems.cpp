#include "agent/watch/OtherFileSystems.h"

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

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

namespace {

// For each volume (by its mount point), its root's mount and the mounts and devices found to be
// its own. A volume mounted again has another root mount: the first walk there starts anew.
struct OwnMounts {
    std::uint64_t root = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> known;
};
struct KnownVolumes {
    std::mutex mutex;
    std::map<std::string, OwnMounts> volumes;
};
KnownVolumes& knownVolumes() {
    // Never destroyed: a job left behind may still ask while the program ends.
    static auto* const known = new KnownVolumes;
    return *known;
}

bool isKnownOwn(const std::string& mountPoint, const Mount& item) {
    auto& known = knownVolumes();
    std::lock_guard lock(known.mutex);
    const auto found = known.volumes.find(mountPoint);
    return found != known.volumes.end() &&
           found->second.known.contains({item.fileSystem, item.device});
}

void keepOwn(const std::string& mountPoint, std::uint64_t root, const Mount& item) {
    auto& known = knownVolumes();
    std::lock_guard lock(known.mutex);
    auto& own = known.volumes[mountPoint];
    if (own.root != root) own = OwnMounts{root, {}};
    own.known.insert({item.fileSystem, item.device});
}

}  // namespace

std::optional<std::string> holding(const MountedVolume& volume, const std::string& localPath,
                                   std::optional<Mount> item) {
    const auto place = volume.fromLocal(localPath);
    if (!place) return std::nullopt;
    if (item && isKnownOwn(volume.mountPoint(), *item)) return std::nullopt;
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
    // The item's own look agrees with the walk: the next item with its mount and device is known.
    if (item && item->fileSystem == *own) keepOwn(volume.mountPoint(), *own, *item);
    return std::nullopt;
}

}  // namespace other_file_systems
