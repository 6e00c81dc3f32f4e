/*
 * Produces snapshots as new STVDeviceBackupInfo objects, returned through the IDeviceBackupInfo
 * interface.
 */
#include "connector/STVMutableDeviceBackupInfo.h"

std::shared_ptr<const IDeviceBackupInfo> STVMutableDeviceBackupInfo::copy() const {
    return std::make_shared<STVDeviceBackupInfo>(this);
}
