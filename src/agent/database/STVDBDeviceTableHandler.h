#pragma once

#include <optional>

#include "agent/database/STVDBTableHandler.h"
#include "agent/database/STVDeviceEntry.h"

// Reads and writes the one row of the table "device".
class STVDBDeviceTableHandler : public STVDBTableHandler {
  public:
    using STVDBTableHandler::STVDBTableHandler;

    // Nothing for an empty table or a row without a device id.
    std::optional<STVDeviceEntry> getDeviceEntry();
    // Replaces the stored row in one transaction: when either step fails, the old row stays,
    // so the table never ends with no row or with two.
    void updateDeviceEntry(const STVDeviceEntry& entry);
};
