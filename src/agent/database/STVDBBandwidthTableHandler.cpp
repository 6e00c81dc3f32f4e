/*
 * Keeps a sliding window of upload samples in a table, numbered from 1 for the oldest.
 * addTestWithSize appends a sample, deletes what falls outside the window and renumbers the rest
 * in one transaction; the getters read one value through valueOfRow.
 */
#include "agent/database/STVDBBandwidthTableHandler.h"

#include "agent/database/STVDatabaseTransaction.h"

int STVDBBandwidthTableHandler::count() {
    return valueOfRow("SELECT COUNT(*) FROM bandwidth;", 0);
}

int STVDBBandwidthTableHandler::getSizeOnTest(int rowId) {
    return valueOfRow("SELECT size FROM bandwidth WHERE bandwidth_id = ?;", rowId);
}

int STVDBBandwidthTableHandler::getTimeOnTest(int rowId) {
    return valueOfRow("SELECT time FROM bandwidth WHERE bandwidth_id = ?;", rowId);
}

void STVDBBandwidthTableHandler::addTestWithSize(std::int32_t size, std::int32_t time) {
    STVDatabaseWrapper& database = *databaseHandler();
    const std::vector<SQLiteValue> sample = {static_cast<long long>(size),
                                             static_cast<long long>(time)};
    // The three steps stand or fall together, so the numbering never has a gap or a double.
    STVDatabaseTransaction transaction(database);
    if (!transaction.began()) return;
    // MAX of an empty table is NULL, and so is NULL + 1, so the first sample has its number
    // written out.
    const bool added =
        count() == 0
            ? database.executeUpdate(
                  "INSERT INTO bandwidth (bandwidth_id, size, time) VALUES (1, ?, ?);", sample)
            : database.executeUpdate(
                  "INSERT INTO bandwidth (bandwidth_id, size, time) VALUES (((SELECT "
                  "MAX(bandwidth_id) FROM bandwidth) + 1), ?, ?);",
                  sample);
    // With 32 samples stored, the new one gets 33: rows up to 33 - 32 = 1 go, and 2 to 33 become 1
    // to 32. With 5 rows the limit is -27, so none goes and the numbers stay.
    if (!added ||
        !database.executeUpdate("DELETE FROM bandwidth WHERE (bandwidth_id <= (SELECT "
                                "MAX(bandwidth_id) FROM bandwidth) - ?);",
                                {static_cast<long long>(kKeptSamples)}) ||
        !database.executeUpdate("UPDATE bandwidth SET bandwidth_id=bandwidth_id-(SELECT "
                                "MIN(bandwidth_id) FROM bandwidth)+1;"))
        return;
    transaction.commit();
}

// A rowId of 0 stands for a query without an argument; samples are numbered from 1.
int STVDBBandwidthTableHandler::valueOfRow(const char* query, int rowId) {
    auto rows = rowId == 0
                    ? databaseHandler()->executeQuery(query)
                    : databaseHandler()->executeQuery(query, {static_cast<long long>(rowId)});
    if (!rows || !rows->next()) return 0;
    const int value = rows->intForColumnIndex(0);
    rows->close();
    return value;
}
