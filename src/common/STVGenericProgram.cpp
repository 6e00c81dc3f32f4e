/*
 * Runs the stored argument vector through the privileged runner, as the calling user or with an
 * authorization's rights, and reduces the outcome to one bool.
 */
#include "common/STVGenericProgram.h"

#include "common/STVLocalSystemAuthorization.h"
#include "common/STVLogger.h"
#include "platform/PrivilegedRunner.h"

STVGenericProgram::STVGenericProgram(std::vector<std::string> arguments)
    : argv_(std::move(arguments)) {}

bool STVGenericProgram::execute() const {
    if (argv_.empty()) return false;
    return platform::PrivilegedRunner::run(argv_).succeeded();
}

bool STVGenericProgram::executeWithAuthorization(
    const STVLocalSystemAuthorization& authorization) const {
    if (argv_.empty()) return false;
    auto result = authorization.authorizationRef().runAsAdministrator(argv_);
    // A tool that started but exited with a non-zero status is not logged here; the caller just
    // gets false.
    if (!result.started) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "", "[ Program Execution ] Failed to execute: " + argv_[0] + "!",
            true);
    }
    return result.succeeded();
}
