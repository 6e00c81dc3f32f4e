/*
 * Produces snapshots by handing the entry being filled to create.
 */
#include "connector/STVMutableDeviceWithBackupInfo.h"

std::shared_ptr<const STVDeviceWithBackupInfo> STVMutableDeviceWithBackupInfo::copy() const {
    return create(this);
}
