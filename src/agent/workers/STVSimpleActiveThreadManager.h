#pragma once

#include "agent/workers/STVActiveThreadManager.h"

// A thread manager whose thread runs only the default mode, whatever the manager mode. stop()
// also wakes the thread with an empty call.
class STVSimpleActiveThreadManager : public STVActiveThreadManager {
  public:
    void stop() override;
    // The empty call that wakes the thread; it needs no manager, so it may outlive this one.
    static void wakeupselector() {}

  protected:
    void internalThread() override;
    std::span<const std::string_view> modesOfTurn() const override;
};
