/*
 * Keeps resumable uploads in the table CurrentTransactions. An upload is saved at offset 0, its
 * offset is moved on by transaction id as chunks go, and it is looked up again by file id to
 * resume. The longer saveTransactionID also stores what the upload was made from and replaces the
 * file's earlier row, while the shorter one names none of those columns and leaves other rows of
 * the file in place. Both leave a transaction already stored as it is, offset included.
 */
#include "agent/database/STVCurrentTransactionsTableHandler.h"

#include "agent/database/DatabaseQueries.h"
#include "agent/database/STVDatabaseTableNames.h"
#include "agent/database/STVDatabaseTransaction.h"

void STVCurrentTransactionsTableHandler::saveTransactionID(const std::string& transactionID,
                                                           const std::string& fileID) {
    // Saving an id again must not set its offset back to 0, so a stored id ends the call, as an
    // empty id does.
    if (transactionID.empty() || fileID.empty() || transactionExists(transactionID)) return;
    databaseHandler()->executeUpdate(
        "INSERT INTO CurrentTransactions (TransactionID, CurrentChunkOffset, FileID) VALUES (?, 0, "
        "?)",
        {transactionID, fileID});
}

// Each pair is a column's name and its SQL type. The names must match those in the INSERT and
// SELECT below, which spell them out again.
const char* const STVCurrentTransactionsTableHandler::kFactColumns[7][2] = {
    {"Type", "text"},     {"FileSize", "INTEGER"},       {"FileModificationDate", "INTEGER"},
    {"ETag", "text"},     {"FileChangeDate", "INTEGER"}, {"FileInode", "INTEGER"},
    {"FilePath", "text"},
};

void STVCurrentTransactionsTableHandler::saveTransactionID(const std::string& transactionID,
                                                           const std::string& fileID,
                                                           const Facts& facts) {
    if (transactionID.empty() || fileID.empty() || transactionExists(transactionID)) return;
    // A file has one upload at a time: a new transaction replaces any older one of the file,
    // both or neither, so a file is never left with none or two.
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return;
    if (!databaseHandler()->executeUpdate("DELETE FROM CurrentTransactions WHERE FileID = ?",
                                          {fileID}) ||
        !databaseHandler()->executeUpdate(
            "INSERT INTO CurrentTransactions (TransactionID, CurrentChunkOffset, FileID, Type, "
            "FileSize, FileModificationDate, ETag, FileChangeDate, FileInode, FilePath) VALUES (?, "
            "0, ?, ?, ?, ?, ?, ?, ?, ?)",
            {transactionID, fileID, facts.type, static_cast<long long>(facts.fileSize),
             static_cast<long long>(facts.modificationDateNanoseconds),
             facts.eTag ? SQLiteValue(*facts.eTag) : SQLiteValue(),
             static_cast<long long>(facts.changeDateNanoseconds),
             static_cast<long long>(facts.inode), facts.path}))
        return;
    transaction.commit();
}

std::optional<STVCurrentTransactionsTableHandler::Stored>
STVCurrentTransactionsTableHandler::storedTransactionForFileID(const std::string& fileID) {
    auto rows = databaseHandler()->executeQuery(
        "SELECT TransactionID, CurrentChunkOffset, Type, FileSize, FileModificationDate, ETag, "
        "FileChangeDate, FileInode, FilePath FROM CurrentTransactions WHERE FileID = ?",
        {fileID});
    if (!rows || !rows->next()) return std::nullopt;
    Stored stored;
    stored.transactionID = rows->stringForColumnIndex(0).value_or("");
    stored.offset = rows->bigIntForColumnIndex(1);
    // The facts count only when they are whole: the six columns tested here must be non-NULL.
    // Column 5, the ETag, is left out of the test, because the longer save writes NULL there for a
    // file without one. A row with a NULL Type, for instance, comes back with its id and offset
    // but no facts, so it cannot be matched against the file as it is now.
    if (!rows->isNullForColumnIndex(2) && !rows->isNullForColumnIndex(3) &&
        !rows->isNullForColumnIndex(4) && !rows->isNullForColumnIndex(6) &&
        !rows->isNullForColumnIndex(7) && !rows->isNullForColumnIndex(8)) {
        Facts facts;
        facts.type = rows->stringForColumnIndex(2).value_or("");
        facts.fileSize = rows->bigIntForColumnIndex(3);
        facts.modificationDateNanoseconds = rows->bigIntForColumnIndex(4);
        facts.eTag = rows->stringForColumnIndex(5);
        facts.changeDateNanoseconds = rows->bigIntForColumnIndex(6);
        facts.inode = rows->bigIntForColumnIndex(7);
        facts.path = rows->stringForColumnIndex(8).value_or("");
        stored.facts = facts;
    }
    rows->close();
    return stored;
}

void STVCurrentTransactionsTableHandler::saveCurrentChunkOffset(uint64_t offset,
                                                                const std::string& transactionID) {
    // An UPDATE matches nothing for an id that is not stored, so this adds no row.
    databaseHandler()->executeUpdate(
        "UPDATE CurrentTransactions SET CurrentChunkOffset = ? WHERE TransactionID = ?",
        {static_cast<long long>(offset), transactionID});
}

// Empties the table for all files, not just for the upload that finished.
void STVCurrentTransactionsTableHandler::clearTransactionTable() {
    // Every finished upload clears the table, which is empty nearly always. Without a condition
    // SQLite empties the table by rewriting its first page, a durable commit even when no row
    // goes; with one, a delete of no row writes nothing.
    databaseHandler()->executeUpdate(std::string("DELETE FROM ") + kCurrentTransactionsTableName +
                                     " WHERE 1");
}

std::optional<std::string> STVCurrentTransactionsTableHandler::currentTransactionIDForFileWithID(
    const std::string& fileID) {
    return DatabaseQueries::firstText(
        *databaseHandler(), "SELECT TransactionID from CurrentTransactions where FileID=?",
        {fileID});
}

int64_t STVCurrentTransactionsTableHandler::transactionOffsetForTransactionID(
    const std::string& transactionID) {
    // 0 is also the offset of a transaction just saved; transactionExists tells the two cases
    // apart.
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
