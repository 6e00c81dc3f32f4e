/*
 * Turns the creation of a privileged runner into an authorization owned by the caller, or into an
 * error line and a null pointer.
 */
#include "common/STVLocalSystemAuthorization.h"

#include "common/STVLogger.h"

std::unique_ptr<STVLocalSystemAuthorization> STVLocalSystemAuthorization::create() {
    std::string error;
    auto runner = platform::PrivilegedRunner::create(&error);
    if (!runner) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "",
            "[ Program Execution ] Administrator rights are not available: " + error, true);
        return nullptr;
    }
    // std::make_unique could not reach the private constructor.
    return std::unique_ptr<STVLocalSystemAuthorization>(
        new STVLocalSystemAuthorization(std::move(*runner)));
}
