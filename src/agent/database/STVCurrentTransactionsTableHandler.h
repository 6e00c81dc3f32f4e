#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/database/STVDBTableHandler.h"

// The table "CurrentTransactions": per file being uploaded in chunks, the service's transaction
// id and the offset of the next chunk, so that an interrupted upload resumes where it stopped.
// At most one row per transaction id. A row also records what the upload was made from (its
// type, the file's size, modification and change times and inode, the eTag of the service's
// copy, the path at the service it was made for), so that a transaction is resumed only for the
// same content at the same place; rows from before those columns match nothing.
class STVCurrentTransactionsTableHandler : public STVDBTableHandler {
  public:
    using STVDBTableHandler::STVDBTableHandler;

    struct Facts {
        std::string type;
        int64_t fileSize = 0;
        int64_t modificationDateNanoseconds = 0;
        std::optional<std::string> eTag;
        int64_t changeDateNanoseconds = 0;
        int64_t inode = 0;
        std::string path;  // at the service
        friend bool operator==(const Facts&, const Facts&) = default;
    };
    struct Stored {
        std::string transactionID;
        int64_t offset = 0;
        std::optional<Facts> facts;  // none for a row written without them
    };

    // The columns beyond the first three, added to tables made before them.
    static const char* const kFactColumns[7][2];

    // Stores the transaction at offset 0 unless it is stored already.
    void saveTransactionID(const std::string& transactionID, const std::string& fileID);
    // Replaces any other transaction stored for the file.
    void saveTransactionID(const std::string& transactionID, const std::string& fileID,
                           const Facts& facts);
    std::optional<Stored> storedTransactionForFileID(const std::string& fileID);
    void saveCurrentChunkOffset(uint64_t offset, const std::string& transactionID);
    void clearTransactionTable();
    std::optional<std::string> currentTransactionIDForFileWithID(const std::string& fileID);
    // 0 when the transaction is not stored.
    int64_t transactionOffsetForTransactionID(const std::string& transactionID);
    bool transactionExists(const std::string& transactionID);
};
