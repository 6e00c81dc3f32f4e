#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

// Keeps the computer, or its display, from sleeping while the object lives: against system
// sleep a blocking "idle:sleep" inhibitor of the login manager (logind) on the system bus; against
// display sleep an inhibition of the desktop's screen saver (org.freedesktop.ScreenSaver) on the
// session bus, withdrawn when the object goes. Every assertion goes over one connection to its
// bus, opened at the first and kept for the process's life (anew when it was lost). Any thread.
class PowerAssertion {
  public:
    enum class Kind {
        NoIdleSleep,     // the system neither suspends nor runs its idle actions
        NoDisplaySleep,  // the screen is neither blanked nor locked for idleness
    };

    // Nothing when the service cannot be reached or refuses; a caller may try again later.
    static std::unique_ptr<PowerAssertion> create(Kind kind, const std::string& name);

    // Holds the inhibitor that the descriptor stands for until the object goes.
    explicit PowerAssertion(FileDescriptor inhibitor) : inhibitor_(std::move(inhibitor)) {}
    // Calls `release` when the object goes.
    explicit PowerAssertion(std::function<void()> release) : release_(std::move(release)) {}
    ~PowerAssertion();
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

  private:
    FileDescriptor inhibitor_;
    std::function<void()> release_;
};

}  // namespace platform
