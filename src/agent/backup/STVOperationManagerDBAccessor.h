#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/database/STVCurrentTransactionsTableHandler.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "common/VolumePath.h"

class STVDeviceDatabaseConnection;

// The upload's resume state and its read-only questions to the device database. Writes are
// queued, without waiting, to the thread the accessor is bound to (the device's file-watcher
// thread) and dropped while it has none; reads run at once on the caller's thread over the
// read-only connection, and answer nothing while there is none.
class STVOperationManagerDBAccessor : public STVActiveThreadClass {
  public:
    using Facts = STVCurrentTransactionsTableHandler::Facts;
    using Stored = STVCurrentTransactionsTableHandler::Stored;

    // At offset 0, with what the upload is made from.
    void storeCurrentTransactionID(const std::string& transactionID, const std::string& fileID,
                                   const Facts& facts);
    void storeCurrentOffset(std::uint64_t offset, const std::string& transactionID);
    void clearSavedTransactions();

    std::optional<Stored> storedTransactionForFileWithID(const std::string& fileID);
    // 0 when the transaction is not stored.
    std::uint64_t offsetForTransactionWothID(const std::string& transactionID);
    // Where the file's row says the file is now on the volume.
    std::optional<VolumePath> pathForFile(const std::string& fileID);

    void stop() override;

    std::shared_ptr<STVDeviceDatabaseConnection> dbConnection() const;
    void setDbConnection(std::shared_ptr<STVDeviceDatabaseConnection> connection);
    std::shared_ptr<STVDeviceDatabaseConnection> readonlydbConnection() const;
    void setReadonlydbConnection(std::shared_ptr<STVDeviceDatabaseConnection> connection);

  private:
    // Queues `write` with the write connection; nothing without one.
    void performWrite(std::function<void(STVDeviceDatabaseConnection&)> write);

    // False only once a clear has been queued with nothing stored since: every upload's end
    // clears the table, and a clear of the empty table still takes the database's write lock.
    // A new write connection may find rows of an earlier run.
    std::atomic<bool> mayHoldRows_{true};

    mutable std::mutex connectionsMutex_;
    std::shared_ptr<STVDeviceDatabaseConnection> dbConnection_;
    std::shared_ptr<STVDeviceDatabaseConnection> readonlydbConnection_;
};
