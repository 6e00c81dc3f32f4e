#pragma once

#include <memory>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

// Keeps the computer from sleeping while the object lives: a blocking inhibitor of the login
// manager (logind) on the system bus.
class PowerAssertion {
  public:
    enum class Kind {
        NoIdleSleep,     // the system does not suspend
        NoDisplaySleep,  // idle handling (screen blanking, idle actions) is held off
    };

    // Nothing when the login manager cannot be reached or refuses.
    static std::unique_ptr<PowerAssertion> create(Kind kind, const std::string& name);

    // Holds the inhibitor that the descriptor stands for until the object goes.
    explicit PowerAssertion(FileDescriptor inhibitor) : inhibitor_(std::move(inhibitor)) {}

  private:
    FileDescriptor inhibitor_;
};

}  // namespace platform
