#include "agent/database/STVCurrentTransactionsTableHandler.h"

#include "agent/database/DatabaseQueries.h"
#include "agent/database/STVDatabaseTableNames.h"

void STVCurrentTransactionsTableHandler::saveTransactionID(const std::string& transactionID,
                                                           const std::string& fileID) {
    if (transactionID.empty() || fileID.empty() || transactionExists(transactionID)) return;
    databaseHandler()->executeUpdate(
        "INSERT INTO CurrentTransactions (TransactionID, CurrentChunkOffset, FileID) VALUES (?, 0, "
        "?)",
        {transactionID, fileID});
}

void STVCurrentTransactionsTableHandler::saveCurrentChunkOffset(uint64_t offset,
                                                                const std::string& transactionID) {
    databaseHandler()->executeUpdate(
        "UPDATE CurrentTransactions SET CurrentChunkOffset = ? WHERE TransactionID = ?",
        {static_cast<long long>(offset), transactionID});
}

void STVCurrentTransactionsTableHandler::clearTransactionTable() {
    databaseHandler()->executeUpdate(std::string("DELETE FROM ") + kCurrentTransactionsTableName);
}

std::optional<std::string> STVCurrentTransactionsTableHandler::currentTransactionIDForFileWithID(
    const std::string& fileID) {
    return DatabaseQueries::firstText(
        *databaseHandler(), "SELECT TransactionID from CurrentTransactions where FileID=?",
        {fileID});
}

int64_t STVCurrentTransactionsTableHandler::transactionOffsetForTransactionID(
    const std::string& transactionID) {
    return DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT CurrentChunkOffset FROM CurrentTransactions WHERE TransactionID = ?",
        {transactionID});
}

bool STVCurrentTransactionsTableHandler::transactionExists(const std::string& transactionID) {
    return DatabaseQueries::yieldsRow(*databaseHandler(),
                                      "SELECT 1 FROM CurrentTransactions WHERE TransactionID = ?",
                                      {transactionID});
}
