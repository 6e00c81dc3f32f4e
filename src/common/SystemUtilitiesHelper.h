#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs one system tool each, as a child process with an argument vector (never a shell), and
// answers true only when the tool started and exited with status 0. The tool's standard
// streams are the caller's. Each call blocks the calling thread until the tool has ended.
//
// An operand that begins with "-" is passed as "./" and the name, so that no tool reads a file
// name as an option. Disk images are attached with mount(8) as a read-only loop device, which
// needs a mount folder and root's rights.
class SystemUtilitiesHelper {
  public:
    SystemUtilitiesHelper() = delete;

    // A task is the tool's path followed by its arguments. False for an empty task or a tool
    // that cannot be started.
    static bool runTask(const std::vector<std::string>& task);

    static bool makeDirectory(const std::string& path);  // true at once when the path exists
    static bool copyRecursively(const std::string& source, const std::string& destination);
    static bool attachDMG(const std::string& image, const std::optional<std::string>& folder);
    static bool detachDMG(const std::string& mountPath);
    static bool unzip(const std::string& archive, const std::string& destination);
    // True at once when nothing is at the path.
    static bool remove(const std::string& path, bool recursively);
    static bool chmod(const std::string& path, const std::string& mode, bool recursively);
    static bool zip(const std::string& source, const std::string& archive);
    static bool chown(const std::string& path, const std::string& owner, bool recursively);
    static bool runScript(const std::string& script);
};
