#pragma once

#include <memory>

#include "platform/PrivilegedRunner.h"

// The means to run tools as administrator. Nothing secret is held: the user is asked for the
// rights when each tool starts.
class STVLocalSystemAuthorization {
  public:
    // Nothing (and an ERROR line) when administrator rights cannot be asked for on this system.
    static std::unique_ptr<STVLocalSystemAuthorization> create();

    const platform::PrivilegedRunner& authorizationRef() const { return authorizationRef_; }

  private:
    explicit STVLocalSystemAuthorization(platform::PrivilegedRunner runner)
        : authorizationRef_(std::move(runner)) {}

    platform::PrivilegedRunner authorizationRef_;
};
