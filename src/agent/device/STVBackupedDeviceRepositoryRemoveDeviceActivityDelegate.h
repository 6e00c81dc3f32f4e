/*
 * Declares how a removal reports its outcome, one overload for a confirmed removal and one for a
 * failure.
 */
#pragma once

#include "agent/device/STVBackupedDeviceRepositoryActivityDelegate.h"
#include "connector/STVError.h"

class STVBackupedDeviceRepositoryRemoveDeviceActivity;

// The receiver of a device's removal.
class STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate
    : public virtual STVBackupedDeviceRepositoryActivityDelegate {
  public:
    virtual void backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryRemoveDeviceActivity* activity) = 0;
    // A refusal by the service arrives here too, as code 3 of the service error domain.
    virtual void backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryRemoveDeviceActivity* activity, const STVError& error) = 0;
};
