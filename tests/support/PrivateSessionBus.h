#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// A session bus of the test's own, so that nothing reaches the user's desktop and tests do not
// see each other's names. Ends with the object, or earlier with stop().
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (out == nullptr) return;
        char line[1024];
        if (fgets(line, sizeof line, out)) address_ = trimmed(line);
        if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        pclose(out);
    }
    ~PrivateSessionBus() { stop(); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    void stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        pid_ = 0;
    }

  private:
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    std::string address_;
    pid_t pid_ = 0;
};

}  // namespace testsupport
