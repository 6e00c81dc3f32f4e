#pragma once

#include <optional>

#include "agent/backup/STVDeviceCommonInfo.h"
#include "agent/client/STVDeviceMetrics.h"

// The last counters and metrics a device backup manager handed out, so that it can still
// answer while its workers are being rebuilt.
struct STVCachedDeviceStatusInfo {
    std::optional<STVDeviceCommonInfo> deviceCommonInfo;
    std::optional<STVDeviceMetrics> deviceMetrics;
};
