#pragma once

#include <string>

class STVMountedDeviceSource;

// Told on the main thread when a volume became a device or stopped being one.
class STVMountedDeviceSourceDelegate {
  public:
    virtual ~STVMountedDeviceSourceDelegate() = default;
    virtual void didMountedDeviceWithUID(STVMountedDeviceSource& source,
                                         const std::string& uid) = 0;
    virtual void didUnmountedDeviceWithUID(STVMountedDeviceSource& source,
                                           const std::string& uid) = 0;
};
