/*
 * Keeps the resume state of big uploads, so that an interrupted transaction can continue from its
 * last stored offset. Each write passes through performWrite, which takes the write connection at
 * the time of the call and queues the work; each read takes its own reference to the read-only
 * connection and runs at once, so it may miss a write that is still queued. The two connections
 * are shared under connectionsMutex_, and mayHoldRows_ spares clears of a table already cleared.
 */
#include "agent/backup/STVOperationManagerDBAccessor.h"

#include "agent/database/STVCurrentTransactionsTableHandler.h"
#include "agent/database/STVDBFileTableHandler.h"
#include "agent/database/STVDeviceDatabaseConnection.h"

void STVOperationManagerDBAccessor::storeCurrentTransactionID(const std::string& transactionID,
                                                              const std::string& fileID,
                                                              const Facts& facts) {
    if (transactionID.empty() || fileID.empty()) return;
    // Raised before the write is queued, so a clear that comes after it is not skipped.
    mayHoldRows_ = true;
    performWrite([transactionID, fileID, facts](STVDeviceDatabaseConnection& connection) {
        connection.transactionsHandler()->saveTransactionID(transactionID, fileID, facts);
    });
}

void STVOperationManagerDBAccessor::storeCurrentOffset(std::uint64_t offset,
                                                       const std::string& transactionID) {
    if (transactionID.empty()) return;
    performWrite([offset, transactionID](STVDeviceDatabaseConnection& connection) {
        connection.transactionsHandler()->saveCurrentChunkOffset(offset, transactionID);
    });
}

void STVOperationManagerDBAccessor::clearSavedTransactions() {
    // The exchange tests and lowers the flag in one step: of two clears in a row, only the first
    // queues a write.
    if (!mayHoldRows_.exchange(false)) return;
    performWrite([](STVDeviceDatabaseConnection& connection) {
        connection.transactionsHandler()->clearTransactionTable();
    });
}

void STVOperationManagerDBAccessor::performWrite(
    std::function<void(STVDeviceDatabaseConnection&)> write) {
    // The write holds its connection, not the accessor, which may be gone by the time it runs.
    auto connection = dbConnection();
    if (!connection) return;
    performSelector([connection, write = std::move(write)] { write(*connection); }, false);
}

// With nothing returned, the upload creates a new transaction; a stored one is resumed only if its
// facts still match the file.
std::optional<STVOperationManagerDBAccessor::Stored>
STVOperationManagerDBAccessor::storedTransactionForFileWithID(const std::string& fileID) {
    auto connection = readonlydbConnection();
    if (!connection) return std::nullopt;
    return connection->transactionsHandler()->storedTransactionForFileID(fileID);
}

std::uint64_t STVOperationManagerDBAccessor::offsetForTransactionWothID(
    const std::string& transactionID) {
    auto connection = readonlydbConnection();
    if (!connection) return 0;
    auto offset =
        connection->transactionsHandler()->transactionOffsetForTransactionID(transactionID);
    // A negative offset must not reach the cast: -1 would become 18446744073709551615.
    return offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

std::optional<VolumePath> STVOperationManagerDBAccessor::pathForFile(const std::string& fileID) {
    auto connection = readonlydbConnection();
    if (!connection) return std::nullopt;
    auto* files = connection->fileHandler();
    auto file = files->fileWithFileID(fileID);
    // A row without a name gives no path, which the upload takes as the file having disappeared.
    if (!file || !file->name_short()) return std::nullopt;
    const auto text = files->fullFilePathForFile(*file);
    if (!text) return std::nullopt;
    // Read loosely, as an older row may have it written.
    return VolumePath::parseLoosely(*text);
}

void STVOperationManagerDBAccessor::stop() {
    STVActiveThreadClass::stop();
    // Writes already queued keep their connection through their own reference; later ones are
    // dropped.
    setDbConnection(nullptr);
    setReadonlydbConnection(nullptr);
}

std::shared_ptr<STVDeviceDatabaseConnection> STVOperationManagerDBAccessor::dbConnection() const {
    std::lock_guard<std::mutex> guard(connectionsMutex_);
    return dbConnection_;
}

void STVOperationManagerDBAccessor::setDbConnection(
    std::shared_ptr<STVDeviceDatabaseConnection> connection) {
    std::lock_guard<std::mutex> guard(connectionsMutex_);
    dbConnection_ = std::move(connection);
    // A clear requested without a connection lowers the flag though its write is dropped; raising
    // it here lets the next clear through.
    mayHoldRows_ = true;
}

std::shared_ptr<STVDeviceDatabaseConnection> STVOperationManagerDBAccessor::readonlydbConnection()
    const {
    std::lock_guard<std::mutex> guard(connectionsMutex_);
    return readonlydbConnection_;
}

void STVOperationManagerDBAccessor::setReadonlydbConnection(
    std::shared_ptr<STVDeviceDatabaseConnection> connection) {
    std::lock_guard<std::mutex> guard(connectionsMutex_);
    readonlydbConnection_ = std::move(connection);
}
