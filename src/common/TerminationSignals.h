#pragma once

#include <atomic>

// The termination of a background program: its main loop runs while appStarted() is set, and
// SIGINT and SIGTERM clear it (the handler does nothing else). A signal that whoever started the
// program ignores stays ignored.
namespace TerminationSignals {

std::atomic<bool>& appStarted();
void setupSignals();

}  // namespace TerminationSignals
