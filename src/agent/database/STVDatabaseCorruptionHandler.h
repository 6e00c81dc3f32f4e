#pragma once

#include <string>

// Tells the user that the configuration of a device became corrupted when its broken database
// could not be restored. The notice is posted and work goes on: no thread waits for the user.
class STVDatabaseCorruptionHandler {
  public:
    static STVDatabaseCorruptionHandler& defaultHandler();

    // The name under which the user knows the volume: the last component of its mount point.
    std::string humanReadableNameOfDeviceWithMountPoint(const std::string& mountPoint) const;
    void handleCorruptionOfDatabaseOnDeviceWithMountPoint(const std::string& mountPoint);
    void handleCorruptionOfDatabaseOnDeviceWithHumanReadableName(const std::string& name);

    static std::string alertHeader();
    static std::string alertMessage(const std::string& name);
};
