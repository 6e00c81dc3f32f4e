#pragma once

class STVBackupedDeviceRepositoryActivity;

// Told when a registry activity has ended (done or failed; a cancelled one tells nobody).
class STVBackupedDeviceRepositoryActivityDelegate {
  public:
    virtual ~STVBackupedDeviceRepositoryActivityDelegate() = default;
    virtual void backupedDeviceRepositoryActivityDidFinished(
        STVBackupedDeviceRepositoryActivity* activity) = 0;
};
