/*
 * Turns each file operation into the argument vector of one system tool. The public methods put
 * the operands in the order their tool expects, and runTask() runs the vector and reduces the
 * outcome to true or false. Nothing is kept between calls, so callers order the steps themselves,
 * such as making a mount folder before attaching an image to it.
 */
#include "common/SystemUtilitiesHelper.h"

#include <sys/stat.h>

#include "platform/PrivilegedRunner.h"

namespace {

// "-x" becomes "./-x", the same file in the working folder; "/a/-x" and an empty path stay as they
// are.
std::string operand(const std::string& path) {
    return path.rfind('-', 0) == 0 ? "./" + path : path;
}

// The tool, its flag when asked for, then the operands.
std::vector<std::string> taskWithFlag(const char* tool, const char* flag, bool withFlag,
                                      std::initializer_list<std::string> operands) {
    std::vector<std::string> task = {tool};
    if (withFlag) task.push_back(flag);
    task.insert(task.end(), operands);
    return task;
}

// lstat looks at a link itself, so a link whose target is gone still counts as existing and can be
// removed. Any failure of lstat counts as absent.
bool exists(const std::string& path) {
    struct stat item;
    return lstat(path.c_str(), &item) == 0;
}

}  // namespace

bool SystemUtilitiesHelper::runTask(const std::vector<std::string>& task) {
    if (task.empty()) return false;
    return platform::PrivilegedRunner::run(task).succeeded();
}

bool SystemUtilitiesHelper::makeDirectory(const std::string& path) {
    if (exists(path)) return true;
    return runTask({"/bin/mkdir", "-p", operand(path)});
}

bool SystemUtilitiesHelper::copyRecursively(const std::string& source,
                                            const std::string& destination) {
    // When the destination is an existing folder, cp puts the source inside it: "a" copied to "b"
    // becomes "b/a".
    return runTask({"/bin/cp", "-f", "-R", operand(source), operand(destination)});
}

bool SystemUtilitiesHelper::attachDMG(const std::string& image,
                                      const std::optional<std::string>& folder) {
    if (!folder) return false;
    return runTask({"/bin/mount", "-o", "loop,ro", operand(image), operand(*folder)});
}

bool SystemUtilitiesHelper::detachDMG(const std::string& mountPath) {
    return runTask({"/bin/umount", operand(mountPath)});
}

bool SystemUtilitiesHelper::unzip(const std::string& archive, const std::string& destination) {
    return runTask({"/usr/bin/unzip", "-qq", operand(archive), "-d", operand(destination)});
}

bool SystemUtilitiesHelper::remove(const std::string& path, bool recursively) {
    if (!exists(path)) return true;
    // Without the flag rm refuses a folder.
    return runTask(taskWithFlag("/bin/rm", "-rf", recursively, {operand(path)}));
}

bool SystemUtilitiesHelper::chmod(const std::string& path, const std::string& mode,
                                  bool recursively) {
    // The mode goes in as given, because a "./" before it would no longer be a mode.
    return runTask(taskWithFlag("/bin/chmod", "-R", recursively, {mode, operand(path)}));
}

bool SystemUtilitiesHelper::zip(const std::string& source, const std::string& archive) {
    // zip takes the archive before the source, the reverse of this method's parameters; an
    // existing archive is added to.
    return runTask({"/usr/bin/zip", "-r", operand(archive), operand(source)});
}

bool SystemUtilitiesHelper::chown(const std::string& path, const std::string& owner,
                                  bool recursively) {
    return runTask(taskWithFlag("/bin/chown", "-R", recursively, {owner, operand(path)}));
}

bool SystemUtilitiesHelper::runScript(const std::string& script) {
    return runTask({"/bin/sh", operand(script)});
}
