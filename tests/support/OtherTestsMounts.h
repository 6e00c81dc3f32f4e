#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/MountTable.h"

namespace testsupport {

// Inside a mount namespace a test has just made for itself: lets go of the copies of every
// other test's mounts (the disks, drives and memory volumes they mount in their own temporary
// folders). Left there, a copy keeps the other test's file system alive for as long as this
// namespace lives: its unmount then neither flushes the disk nor frees the device, and a copy
// written onto the device, or a mount after it, sees stale blocks. Mounts at or below
// `ownFolder` stay.
inline void leaveOtherTestsMounts(const std::string& ownFolder) {
    const std::string temporary = std::filesystem::temp_directory_path().string() + "/";
    const auto below = [](const std::string& path, const std::string& folder) {
        return path == folder || path.rfind(folder + "/", 0) == 0;
    };
    std::vector<std::string> others;
    std::ifstream table("/proc/thread-self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, escaped;
        fields >> id >> parent >> device >> root >> escaped;
        const std::string point = platform::MountTable::unescape(escaped);
        if (point.rfind(temporary, 0) == 0 && !below(point, ownFolder)) others.push_back(point);
    }
    // The deepest first: the table lists a mount after the one it stands on.
    for (auto point = others.rbegin(); point != others.rend(); ++point)
        umount2(point->c_str(), MNT_DETACH);
}

}  // namespace testsupport
