/*
 * Opens a database with no file name, wraps it, and hands out a table handler once the table of
 * samples is there. A caller of create gets either a store ready for use or nothing, as a failed
 * opening or table creation is logged and ends the attempt. The wrapper is shared by this class
 * and its table handler.
 */
#include "agent/database/STVBandwidthDBHandler.h"

#include "common/STVLogger.h"

namespace {

constexpr const char* kBandwidthTableName = "bandwidth";

}  // namespace

std::unique_ptr<STVBandwidthDBHandler> STVBandwidthDBHandler::create() {
    auto database = std::make_unique<SQLiteDatabase>("");
    SQLiteError error;
    if (!database->open(&error)) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "", "Failed to open the bandwidth database: " + error.message, false);
        return nullptr;
    }
    std::unique_ptr<STVBandwidthDBHandler> handler(
        new STVBandwidthDBHandler(STVDatabaseWrapper::create(std::move(database))));
    if (!handler->createBandwidthTable()) return nullptr;
    return handler;
}

// tableHandler_ is built from database_, so database_ must stay declared first in the class.
STVBandwidthDBHandler::STVBandwidthDBHandler(std::shared_ptr<STVDatabaseWrapper> database)
    : database_(std::move(database)), tableHandler_(database_) {}

const char* STVBandwidthDBHandler::createBandwidthTableStatement() {
    return "CREATE TABLE bandwidth ( bandwidth_id int NOT NULL, size int NOT NULL, time int NOT "
           "NULL, PRIMARY KEY(bandwidth_id) );";
}

bool STVBandwidthDBHandler::createBandwidthTable() {
    if (database_->tableExists(kBandwidthTableName)) return true;
    SQLiteError error;
    if (database_->executeUpdateAndReturnError(&error, createBandwidthTableStatement()))
        return true;
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelError, "", "Failed to create the bandwidth table: " + error.message, false);
    return false;
}
