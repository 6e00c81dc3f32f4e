#include "daemon/UserFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace UserFiles {

platform::FileDescriptor openFile(const std::string& home, const std::string& relativePath,
                                  uid_t owner) {
    if (home.empty() || home[0] != '/' || relativePath.empty() || relativePath[0] == '/') return {};
    std::vector<std::string> names;
    for (size_t start = 0; start <= relativePath.size();) {
        size_t end = relativePath.find('/', start);
        if (end == std::string::npos) end = relativePath.size();
        std::string name = relativePath.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return {};
        names.push_back(name);
        start = end + 1;
    }
    // The home itself is where the password database says; only what lies below it is the
    // user's to arrange.
    platform::FileDescriptor folder(open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i + 1 < names.size() && folder.isOpen(); ++i) {
        folder = platform::FileDescriptor(
            openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder.isOpen()) return {};
    platform::FileDescriptor file(
        openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.isOpen() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != owner) {
        return {};
    }
    return file;
}

std::optional<std::string> readFile(const std::string& home, const std::string& relativePath,
                                    uid_t owner, size_t maxSize) {
    platform::FileDescriptor file = openFile(home, relativePath, owner);
    if (!file.isOpen()) return std::nullopt;
    std::string contents;
    char buffer[16384];
    for (ssize_t n; (n = read(file.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) return std::nullopt;
        contents.append(buffer, static_cast<size_t>(n));
        if (contents.size() > maxSize) return std::nullopt;
    }
    return contents;
}

}  // namespace UserFiles
