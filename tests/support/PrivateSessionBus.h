#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// A session bus of the test's own, so that nothing reaches the user's desktop and tests do not
// see each other's names. Ends with the object, or earlier with stop(); a test process that dies
// without ending it (a crash, a kill at a time limit) takes it along, so that no daemon outlives
// its test holding the user's share of kernel resources (inotify instances among them).
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(fds[1], STDOUT_FILENO);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return;
        }
        pid_ = pid;
        // The address is one line; the daemon keeps its end of the pipe open.
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        close(fds[0]);
        if (!address_.empty() && address_.back() == '\r') address_.pop_back();
    }
    ~PrivateSessionBus() { stop(); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    std::string address_;
    pid_t pid_ = 0;
};

}  // namespace testsupport
