/*
 * Makes the private folder for unpacking in three steps: the parents with open reading rights, the
 * staging root for its owner alone, then a uniquely named folder inside. Each step that fails ends
 * the run of steps with a reason in *error.
 */
#include "install/StagingFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/SystemPaths.h"

namespace StagingFolder {
namespace {

bool makeFolders(const std::string& path, std::string* error) {
    std::string partial;
    size_t start = 0;
    while (start < path.size()) {
        // Searching from start + 1 steps over the slash just reached: "/var/lib" makes "/var",
        // then "/var/lib".
        size_t end = path.find('/', start + 1);
        if (end == std::string::npos) end = path.size();
        partial = path.substr(0, end);
        start = end;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create " + partial + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string stagingRoot() {
    return platform::paths::productRuntimeFolder() + "/staging";
}

std::optional<std::string> makeTemporaryDirectory(std::string* error) {
    std::string root = stagingRoot();
    const std::string parent = std::filesystem::path(root).parent_path().string();
    if (!makeFolders(parent, error)) return std::nullopt;
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + root + ": " + strerror(errno);
        return std::nullopt;
    }
    struct stat info;
    // An existing root was accepted above, so it must prove itself here. lstat() does not follow a
    // link, and the mask 07777 also refuses set-id and sticky bits.
    if (lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 07777) != 0700) {
        *error = root + " is not a folder of mode 0700 owned by user " + std::to_string(geteuid()) +
                 "; it is left alone";
        return std::nullopt;
    }
    std::string pattern = root + "/" + kTemporaryDirectoryName + ".XXXXXX";
    // mkdtemp() writes the final name over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        *error = "cannot create a folder in " + root + ": " + strerror(errno);
        return std::nullopt;
    }
    return std::string(name.data());
}

}  // namespace StagingFolder
