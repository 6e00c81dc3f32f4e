#pragma once

#include "platform/Volume.h"

// Asked before a volume is unmounted: lets go of it and answers whether it may go.
class STVDiskEjectorEventReceiver {
  public:
    virtual ~STVDiskEjectorEventReceiver() = default;
    virtual bool diskShouldBeUnmounted(const platform::Volume& disk) = 0;
    // A volume let go of for an unmount that the desktop announced is still mounted a while
    // later (the user cancelled, another program held it): take it back.
    virtual void diskStayedMounted(const platform::Volume& /*disk*/) {}
};
