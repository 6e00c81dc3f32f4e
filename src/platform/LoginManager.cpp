/*
 * Asks logind for an inhibitor lock in one blocking D-Bus call and returns a duplicate of the
 * descriptor it sends.
 */
#include "platform/LoginManager.h"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

namespace platform::loginManager {

namespace {

// A reply later than this makes the call throw sdbus::Error.
constexpr auto kCallTimeout = std::chrono::seconds(5);

}  // namespace

FileDescriptor inhibit(sdbus::IProxy& manager, const Inhibitor& inhibitor) {
    sdbus::UnixFd lock;
    manager.callMethod("Inhibit")
        .onInterface(kManagerInterface)
        .withTimeout(kCallTimeout)
        .withArguments(inhibitor.what, inhibitor.who, inhibitor.why, inhibitor.mode)
        .storeResultsTo(lock);
    // Close-on-exec keeps programs started later from inheriting the duplicate and prolonging the
    // lock.
    if (!lock.isValid()) return FileDescriptor();
    // The reply's descriptor goes with the reply.
    return FileDescriptor(fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace platform::loginManager
