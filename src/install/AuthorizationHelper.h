#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Runs a tool with administrator rights and collects its standard output: through pkexec, which
// asks for an administrator's password (a polkit action allows exactly the setup engine), or
// directly when the caller is already root. The output is read through a pipe in pieces of at
// most 1,023 bytes; the call returns when the tool has ended.
//
// Used from one thread at a time; executeTool() blocks, so windows call it away from their
// user-interface thread.
class AuthorizationHelper {
  public:
    struct Outcome {
        bool started = false;  // false: the rights were refused or the tool could not start
        int exitStatus = -1;   // the tool's exit status, -1 when it did not exit normally
        std::string error;
    };

    // A helper, or nothing when administrator rights cannot be asked for (no pkexec and not
    // root); the reason goes to *error.
    static std::unique_ptr<AuthorizationHelper> authorizationHelper(std::string* error = nullptr);

    // Runs the tool (an absolute path) with the arguments. `input`, when not -1, becomes the
    // tool's standard input. The output so far is handed to `onOutput` after every piece, and
    // the whole of it stored in *output when given.
    Outcome executeTool(const std::string& tool, const std::vector<std::string>& args,
                        std::string* output = nullptr, int input = -1,
                        const std::function<void(const std::string& soFar)>& onOutput = {}) const;

  private:
    explicit AuthorizationHelper(bool direct) : direct_(direct) {}

    bool direct_;  // already root: no pkexec
};
