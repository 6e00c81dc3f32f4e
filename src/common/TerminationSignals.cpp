/*
 * Holds one process-wide flag that starts false: the program sets it through appStarted(), and a
 * handled signal clears it.
 */
#include "common/TerminationSignals.h"

#include <signal.h>

namespace TerminationSignals {
namespace {

std::atomic<bool> gAppStarted{false};
// A lock inside the flag could deadlock when the handler interrupts its holder.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void termination_handler(int) {
    gAppStarted.store(false);
}

}  // namespace

std::atomic<bool>& appStarted() {
    return gAppStarted;
}

void setupSignals() {
    struct sigaction action {};
    action.sa_handler = termination_handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a wait such as poll ends with EINTR.
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace TerminationSignals
