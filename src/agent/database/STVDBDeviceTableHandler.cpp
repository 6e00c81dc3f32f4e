/*
 * Maps the single row of the table device to an STVDeviceEntry and back. Reading goes by column
 * name, so it does not depend on column order, while writing deletes whatever is stored and
 * inserts seven values by position.
 */
#include "agent/database/STVDBDeviceTableHandler.h"

std::optional<STVDeviceEntry> STVDBDeviceTableHandler::getDeviceEntry() {
    auto result = databaseHandler()->executeQuery("SELECT * FROM device LIMIT 1;");
    if (!result) return std::nullopt;
    std::optional<STVDeviceEntry> entry;
    // A NULL device_id is treated like an empty table; the other columns are not tested and are
    // set as read.
    if (result->next() && !result->isNullForColumn("device_id")) {
        entry.emplace();
        entry->setDeviceId(stringOrNil(*result, "device_id"));
        entry->setAccountId(stringOrNil(*result, "account_id"));
        entry->setMountPoint(stringOrNil(*result, "mount_point"));
        entry->setCourierDriveId(stringOrNil(*result, "courier_drive_id"));
        entry->setCourierDroveState(stringOrNil(*result, "courier_drive_state"));
        entry->setFscrLastUpdate(dateOrNil(*result, "fscr_last_update"));
        entry->setReconcileLastCompleted(dateOrNil(*result, "reconcile_last_completed"));
    }
    result->close();
    return entry;
}

void STVDBDeviceTableHandler::updateDeviceEntry(const STVDeviceEntry& entry) {
    auto& database = *databaseHandler();
    STVDatabaseTransaction transaction(database);
    if (!transaction.began()) return;
    // The values must stand in the order of the table's columns, as the INSERT names none. If the
    // DELETE fails, the INSERT is skipped and no commit follows.
    const bool replaced =
        database.executeUpdate("DELETE FROM device") &&
        database.executeUpdate(
            "INSERT INTO device  VALUES (?,?,?,?,?,?,?)",
            {returnNSNullIfNil(entry.deviceId()), returnNSNullIfNil(entry.accountId()),
             returnNSNullIfNil(entry.mountPoint()), returnNSNullIfNil(entry.courierDriveId()),
             returnNSNullIfNil(entry.courierDroveState()),
             returnNSNullIfNil(entry.fscrLastUpdate()),
             returnNSNullIfNil(entry.reconcileLastCompleted())});
    if (replaced) transaction.commit();
}
