#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVDatabaseWrapperDelegate.h"
#include "agent/database/STVPreparedStatementWrapper.h"
#include "agent/database/STVResultSetWrapper.h"
#include "common/database/SQLiteDatabase.h"

// The one way table handlers reach a device database. It forwards every operation to the
// SQLite layer and watches the errors that come back: an I/O error, a corrupt file or a file
// that is no database makes it tell its delegate, once, on the main run loop, that the
// database is broken. Errors that arrive while a report is pending fold into it.
class STVDatabaseWrapper : public STVPreparedStatementWrapperDelegate,
                           public STVResultSetWrapperDelegate,
                           public std::enable_shared_from_this<STVDatabaseWrapper> {
  public:
    // Nothing without a database.
    static std::shared_ptr<STVDatabaseWrapper> create(
        std::unique_ptr<SQLiteDatabase> database, STVDatabaseWrapperDelegate* delegate = nullptr);
    STVDatabaseWrapper(std::unique_ptr<SQLiteDatabase> database,
                       STVDatabaseWrapperDelegate* delegate);
    ~STVDatabaseWrapper() override;
    STVDatabaseWrapper(const STVDatabaseWrapper&) = delete;
    STVDatabaseWrapper& operator=(const STVDatabaseWrapper&) = delete;

    SQLiteDatabase* database() const { return database_.get(); }
    STVDatabaseWrapperDelegate* delegate();
    // Withdraws a pending report first, so a delegate that is cleared is never called again.
    void setDelegate(STVDatabaseWrapperDelegate* delegate);

    bool goodConnection() { return database_->goodConnection(); }
    void close() { database_->close(); }
    bool tableExists(const std::string& name) { return database_->tableExists(name); }

    std::shared_ptr<STVPreparedStatementWrapper> prepareStatement(const std::string& sql,
                                                                  SQLiteError* error = nullptr);

    // Every value is bound as a parameter; the count of values must equal the statement's count
    // of parameters, or nothing runs.
    bool executeUpdate(const std::string& sql, const std::vector<SQLiteValue>& arguments = {}) {
        return executeUpdateAndReturnError(nullptr, sql, arguments);
    }
    bool executeUpdateAndReturnError(SQLiteError* error, const std::string& sql,
                                     const std::vector<SQLiteValue>& arguments = {});
    std::shared_ptr<STVResultSetWrapper> executeQuery(
        const std::string& sql, const std::vector<SQLiteValue>& arguments = {}) {
        return executeQueryAndReturnError(nullptr, sql, arguments);
    }
    std::shared_ptr<STVResultSetWrapper> executeQueryAndReturnError(
        SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments = {});

    bool beginTransaction() { return beginTransactionAndReturnError(nullptr); }
    bool commitTransaction() { return commitTransactionAndReturnError(nullptr); }
    bool rollbackTransaction() { return rollbackTransactionAndReturnError(nullptr); }
    bool beginTransactionAndReturnError(SQLiteError* error);
    bool commitTransactionAndReturnError(SQLiteError* error);
    bool rollbackTransactionAndReturnError(SQLiteError* error);

    void errorOccured(STVPreparedStatementWrapper* statementWrapper,
                      const SQLiteError& error) override;
    void errorOccured(STVResultSetWrapper* resultSetWrapper, const SQLiteError& error) override;

    void processError(const std::optional<SQLiteError>& error);

  private:
    struct PendingReport;

    std::shared_ptr<STVPreparedStatementWrapper> prepareWithArguments(
        SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments);
    bool runTransactionStep(bool (SQLiteDatabase::*step)(SQLiteError*), SQLiteError* error);
    void informDelegateThatDatabaseBroken(const std::shared_ptr<PendingReport>& report);
    void withdrawPendingReport();

    std::unique_ptr<SQLiteDatabase> database_;
    // The delivery runs on the main thread while the delegate may be cleared on another, so
    // both happen under this lock; it is recursive because a delegate may clear itself.
    std::recursive_mutex lock_;
    STVDatabaseWrapperDelegate* delegate_;
    bool informingDelegateInProgress_ = false;
    std::weak_ptr<PendingReport> pendingReport_;
};
