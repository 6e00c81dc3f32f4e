#pragma once

#include <string>

// The owner of a backup manager (the device manager).
class STVBackupManagerDelegate {
  public:
    virtual ~STVBackupManagerDelegate() = default;
    // A device's database broke beyond repair: the device was removed and its database files
    // deleted. Called on a background thread.
    virtual void deviceHasBeenBrokenAndWasRemovedIDOfDevice(const std::string& localID) = 0;
};
