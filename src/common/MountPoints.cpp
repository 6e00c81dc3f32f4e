#include "common/MountPoints.h"

#include <vector>

#include "common/VolumePath.h"
#include "platform/SystemPaths.h"

namespace MountPoints {

std::string standardizedPath(const std::string& path) {
    std::string input = path;
    if (!input.empty() && input[0] == '~' && (input.size() == 1 || input[1] == '/')) {
        if (auto home = platform::paths::homeDirectory()) input = *home + input.substr(1);
    }
    const bool absolute = !input.empty() && input[0] == '/';
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('/', start);
        if (end == std::string::npos) end = input.size();
        std::string component = input.substr(start, end - start);
        if (component == "..") {
            if (!components.empty() && components.back() != "..") {
                components.pop_back();
            } else if (!absolute) {
                components.push_back(component);
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) result += '/';
        result += components[i];
    }
    if (result.empty() && !input.empty()) result = ".";
    return result;
}

std::string stringByCuttingMountPoint(const std::string& fileSystemPath,
                                      const std::string& mountPoint) {
    return MountedVolume(mountPoint).fromLocal(fileSystemPath).value_or(VolumePath()).text();
}

std::string stringByAddingMountPoint(const std::string& databasePath,
                                     const std::string& mountPoint) {
    return MountedVolume(mountPoint)
        .toLocal(VolumePath::parseLoosely(databasePath).value_or(VolumePath()));
}

}  // namespace MountPoints
