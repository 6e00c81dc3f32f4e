/*
 * Declares how a rules activity reports its outcome, one overload for stored rules and one for a
 * failure.
 */
#pragma once

#include "agent/device/STVBackupedDeviceRepositoryActivityDelegate.h"
#include "connector/STVError.h"

class STVBackupedDeviceRepositoryChangeRulesActivity;

// The receiver of a device's folder rules being stored.
class STVBackupedDeviceRepositoryChangeRulesActivityDelegate
    : public virtual STVBackupedDeviceRepositoryActivityDelegate {
  public:
    virtual void backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity) = 0;
    // Also called when the service answered but stored nothing; the error then has code 3 of the
    // service error domain.
    virtual void backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity, const STVError& error) = 0;
};
