#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/database/STVDBTableHandler.h"

// The table "CurrentTransactions": per file being uploaded in chunks, the service's transaction
// id and the offset of the next chunk, so that an interrupted upload resumes where it stopped.
// At most one row per transaction id.
class STVCurrentTransactionsTableHandler : public STVDBTableHandler {
  public:
    using STVDBTableHandler::STVDBTableHandler;

    // Stores the transaction at offset 0 unless it is stored already.
    void saveTransactionID(const std::string& transactionID, const std::string& fileID);
    void saveCurrentChunkOffset(uint64_t offset, const std::string& transactionID);
    void clearTransactionTable();
    std::optional<std::string> currentTransactionIDForFileWithID(const std::string& fileID);
    // 0 when the transaction is not stored.
    int64_t transactionOffsetForTransactionID(const std::string& transactionID);
    bool transactionExists(const std::string& transactionID);
};
