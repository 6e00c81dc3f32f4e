#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "TestEnvironment.h"

namespace testing_support {

// Polls `condition` until it holds or `limit` passes; generous limits keep slow machines green.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The system installed with `cmake --install` into a sandbox root, the way a package lays it out.
inline void installInto(const std::string& root) {
    const char* build = std::getenv("STOVARI_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "STOVARI_BUILD_DIR is set by ctest";
    std::string command =
        "DESTDIR='" + root + "' cmake --install '" + build + "' --prefix /usr >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A program of the installation started as a child with the test process's environment.
class ChildProcess {
  public:
    // `inChild` runs in the child before the program starts (to give up rights, say).
    explicit ChildProcess(const std::string& program, bool ignoreSigint = false,
                          const std::function<void()>& inChild = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            if (ignoreSigint) ::signal(SIGINT, SIG_IGN);
            if (inChild) inChild();
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const { kill(pid_, number); }

    // The exit status once the child has ended, polling up to `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        eventually([this] { return hasExited(); }, limit);
        return status_;
    }
    bool hasExited() {
        if (status_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testing_support
