#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Runs a system tool with a fixed argument vector and waits for it to end, either as the
// calling user or with administrator rights through pkexec, which asks the user for them when
// the tool starts. No shell is involved, so every argument reaches the tool unchanged.
class PrivilegedRunner {
  public:
    struct Result {
        bool started = false;  // false: the tool could not be started or the rights were refused
        int exitStatus = -1;   // -1 when the tool did not exit normally
        std::string error;     // why it did not start or did not succeed
        bool succeeded() const { return started && exitStatus == 0; }
    };

    // $STOVARI_PKEXEC when set (tests put a stand-in there), else "/usr/bin/pkexec".
    static std::string pkexecPath();

    // A runner for administrator rights, or nothing, with the reason in *error, when pkexec is
    // missing or cannot be executed.
    static std::optional<PrivilegedRunner> create(std::string* error = nullptr);

    // Runs argv[0] (an absolute path) with argv[1...] as administrator; the tool's standard
    // output is discarded. pkexec's own failures (rights refused, dialog dismissed) count as a
    // start that failed.
    Result runAsAdministrator(const std::vector<std::string>& argv) const;

    // Runs argv[0] with argv[1...] as the calling user, standard streams shared.
    static Result run(const std::vector<std::string>& argv);

  private:
    explicit PrivilegedRunner(std::string pkexec) : pkexec_(std::move(pkexec)) {}

    std::string pkexec_;
};

}  // namespace platform
