#pragma once

#include <memory>

#include "agent/database/STVDBBandwidthTableHandler.h"
#include "agent/database/STVDatabaseWrapper.h"

// A second store of the upload samples that the bandwidth limiter keeps in memory: the table
// "bandwidth" in a database of its own with no file name, which SQLite keeps in a temporary
// file of its own that goes with the connection. The limiter does not use it and nothing in the
// system makes one.
class STVBandwidthDBHandler {
  public:
    // Nothing when the database cannot be opened or its table made.
    static std::unique_ptr<STVBandwidthDBHandler> create();

    static const char* createBandwidthTableStatement();

    STVDBBandwidthTableHandler& tableHandler() { return tableHandler_; }
    const std::shared_ptr<STVDatabaseWrapper>& databaseHandler() const { return database_; }

  private:
    explicit STVBandwidthDBHandler(std::shared_ptr<STVDatabaseWrapper> database);
    // Made only when the database has none.
    bool createBandwidthTable();

    std::shared_ptr<STVDatabaseWrapper> database_;
    STVDBBandwidthTableHandler tableHandler_;
};
