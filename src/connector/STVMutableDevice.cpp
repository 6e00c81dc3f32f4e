/*
 * Produces snapshots by building a new plain STVDevice from the record being filled.
 */
#include "connector/STVMutableDevice.h"

std::shared_ptr<const STVDevice> STVMutableDevice::copy() const {
    return std::make_shared<STVDevice>(this);
}
