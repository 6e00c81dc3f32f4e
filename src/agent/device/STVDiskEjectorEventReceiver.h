#pragma once

#include "platform/Volume.h"

// Asked before a volume is unmounted: lets go of it and answers whether it may go.
class STVDiskEjectorEventReceiver {
  public:
    virtual ~STVDiskEjectorEventReceiver() = default;
    virtual bool diskShouldBeUnmounted(const platform::Volume& disk) = 0;
};
