#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

    // How the tool's process is set up beyond its arguments; the defaults share the caller's
    // environment, folder and streams.
    struct Options {
        std::optional<std::vector<std::string>> environment;  // "NAME=value" items, exactly these
        std::string workingFolder;                            // "" keeps the caller's
        int input = -1;  // a descriptor to become the tool's standard input, -1 keeps the caller's
        // When set, the tool's standard output is read through a pipe and handed over in pieces
        // of at most kOutputPiece bytes as they come; the run ends when the tool has exited.
        std::function<void(std::string_view piece)> output;
    };
    static constexpr size_t kOutputPiece = 1023;

    // $STOVARI_PKEXEC when set (tests put a stand-in there), else "/usr/bin/pkexec".
    static std::string pkexecPath();

    // A runner for administrator rights, or nothing, with the reason in *error, when pkexec is
    // missing or cannot be executed.
    static std::optional<PrivilegedRunner> create(std::string* error = nullptr);

    // Runs argv[0] (an absolute path) with argv[1...] as administrator; the tool's standard
    // output is discarded. pkexec's own failures (rights refused, dialog dismissed) count as a
    // start that failed.
    Result runAsAdministrator(const std::vector<std::string>& argv) const;
    // The same with the tool's process set up by `options` (pkexec itself gives the tool a
    // clean environment, so options.environment reaches pkexec only).
    Result runAsAdministrator(const std::vector<std::string>& argv, const Options& options) const;

    // Runs argv[0] with argv[1...] as the calling user, standard streams shared.
    static Result run(const std::vector<std::string>& argv);
    static Result run(const std::vector<std::string>& argv, const Options& options);

  private:
    explicit PrivilegedRunner(std::string pkexec) : pkexec_(std::move(pkexec)) {}

    std::string pkexec_;
};

}  // namespace platform
