#pragma once

#include "agent/watch/STVActiveThreadManager.h"

// A thread manager whose thread runs only the default mode, in runs of at most 1 s with no pause
// between them; the manager mode is not used. stop() first wakes the thread with an empty call,
// so an idle thread leaves its loop at once instead of at the end of its 1 s run.
class STVSimpleActiveThreadManager : public STVActiveThreadManager {
  public:
    void stop() override;
    // The empty call that wakes the thread.
    void wakeupselector() {}

  protected:
    void internalThread() override;
};
