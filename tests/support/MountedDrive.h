#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestServiceProcess.h"

namespace testsupport {

// The drive (stovari-drive-mount) mounted on a folder against a running test service, as
// client "c1", for as long as the object lives; stopped with SIGTERM, as a user stops it.
// mounted() is false where FUSE mounts cannot be made (no /dev/fuse, no permission); why()
// then says what the program said.
class MountedDrive {
  public:
    // Mounted on `mountPoint`, or on "mnt" in the folder when none is given; `options` go to
    // the program before the mount point.
    MountedDrive(TestServiceProcess& service, const std::string& folder,
                 const std::string& mountPoint = "", const std::vector<std::string>& options = {})
        : mountPoint_(mountPoint.empty() ? folder + "/mnt" : mountPoint),
          log_(folder + "/drive.log") {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no /dev/fuse here";
            return;
        }
        auto issued = service.command({{"command", "issueClient"}, {"clientId", "c1"}});
        std::string certificate = folder + "/client.pem";
        std::string key = folder + "/client.key";
        std::ofstream(certificate) << issued.value("certificate", "");
        std::ofstream(key) << issued.value("privateKey", "");
        mkdir(mountPoint_.c_str(), 0700);
        const char* build = std::getenv("STOVARI_BUILD_DIR");
        std::string program = std::string(build ? build : ".") + "/src/stovari-drive-mount";
        std::string serviceFile = service.stateFolder() + "/service.json";
        std::vector<std::string> arguments{program,       "--service", serviceFile,
                                           "--client-id", "c1",        "--certificate",
                                           certificate,   "--key",     key};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(mountPoint_);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!isMounted(mountPoint_) && std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!isMounted(mountPoint_)) {
            std::ifstream said(log_);
            why_ = "FUSE mounts are not permitted here: " +
                   std::string((std::istreambuf_iterator<char>(said)), {});
        }
    }
    ~MountedDrive() { stop(); }
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    bool mounted() const { return why_.empty(); }
    pid_t pid() const { return pid_; }
    const std::string& why() const { return why_; }
    const std::string& mountPoint() const { return mountPoint_; }
    std::string at(const std::string& path) const { return mountPoint_ + path; }
    // What the program wrote to its standard output and error, this run and earlier ones on
    // the same folder.
    std::string log() const {
        std::ifstream said(log_);
        return std::string((std::istreambuf_iterator<char>(said)), {});
    }

    // Ends the program; its exit status (-1 when it did not end normally or never ran).
    // A mount left behind is removed.
    int stop() {
        int result = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (isMounted(mountPoint_)) {
            leftMounted_ = true;
            umount2(mountPoint_.c_str(), MNT_DETACH);
        }
        return result;
    }
    bool leftMounted() const { return leftMounted_; }

    static bool isMounted(const std::string& folder) {
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point == folder) return true;
        }
        return false;
    }

  private:
    std::string mountPoint_;
    std::string log_;
    std::string why_;
    pid_t pid_ = -1;
    bool leftMounted_ = false;
};

}  // namespace testsupport
