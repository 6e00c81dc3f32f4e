/*
 * Chooses between running a tool directly and through PrivilegedRunner's administrator route, and
 * gathers its output. The factory settles the route once from the effective user, and
 * executeTool() follows it on each call.
 */
#include "install/AuthorizationHelper.h"

#include <unistd.h>

#include "platform/PrivilegedRunner.h"

std::unique_ptr<AuthorizationHelper> AuthorizationHelper::authorizationHelper(std::string* error) {
    if (geteuid() == 0) return std::unique_ptr<AuthorizationHelper>(new AuthorizationHelper(true));
    // The runner made here is dropped at once: it only shows that rights can be asked for, and
    // executeTool() makes its own.
    if (!platform::PrivilegedRunner::create(error)) return nullptr;
    return std::unique_ptr<AuthorizationHelper>(new AuthorizationHelper(false));
}

AuthorizationHelper::Outcome AuthorizationHelper::executeTool(
    const std::string& tool, const std::vector<std::string>& args, std::string* output, int input,
    const std::function<void(const std::string& soFar)>& onOutput) const {
    std::string collected;
    platform::PrivilegedRunner::Options options;
    options.input = input;
    options.output = [&](std::string_view piece) {
        // Listeners get the whole text so far, not the new piece, so they may parse it afresh each
        // time.
        collected.append(piece);
        if (onOutput) onOutput(collected);
    };
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());

    platform::PrivilegedRunner::Result result;
    if (direct_) {
        result = platform::PrivilegedRunner::run(argv, options);
    } else if (auto runner = platform::PrivilegedRunner::create(&result.error)) {
        result = runner->runAsAdministrator(argv, options);
    }
    if (output != nullptr) *output = collected;
    return {result.started, result.exitStatus, result.error};
}
