#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/Waiting.h"

namespace testsupport {

// The full path of a program found on PATH.
inline std::optional<std::string> programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Where a test keeps a file for people to look at: the build tree's "artefacts" folder.
inline std::string artefactPath(const std::string& name) {
    const char* build = std::getenv("STOVARI_BUILD_DIR");
    std::filesystem::path folder =
        std::filesystem::path(build ? build : std::filesystem::temp_directory_path().string()) /
        "artefacts";
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

// A virtual X screen (Xvfb) of the test's own, stopped when the object goes. The display is
// named by this process, not chosen by the server: servers that choose at the same time can
// take one display twice. display() is empty when no server could be started.
class VirtualScreen {
  public:
    VirtualScreen(const std::string& xvfb, const std::string& geometry) {
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt)
            start(xvfb, geometry, 100 + (getpid() * 7 + attempt) % 30000);
    }
    ~VirtualScreen() { stop(); }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    const std::string& display() const { return display_; }

  private:
    void start(const std::string& xvfb, const std::string& geometry, int display) {
        std::string name = ":" + std::to_string(display);
        if (access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDERR_FILENO);
            execl(xvfb.c_str(), xvfb.c_str(), name.c_str(), "-screen", "0", geometry.c_str(),
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (answers(display))
            display_ = name;
        else
            stop();
    }
    // This very server accepts connections on the display's socket.
    bool answers(int display) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", display);
        bool accepted = eventually([&] {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            int probe = socket(AF_UNIX, SOCK_STREAM, 0);
            bool connected =
                connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(probe);
            return connected;
        });
        return accepted && pid_ > 0 && holdsLock(display);
    }
    // The display's lock names this very server, not another that took the number at the same
    // moment (and that this one then gave way to, or will).
    bool holdsLock(int display) const {
        std::ifstream lock("/tmp/.X" + std::to_string(display) + "-lock");
        pid_t owner = -1;
        return static_cast<bool>(lock >> owner) && owner == pid_;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace testsupport
