#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDatabaseWrapperDelegate.h"
#include "agent/database/STVPreparedStatementWrapper.h"
#include "agent/database/STVResultSetWrapper.h"
#include "common/database/SQLiteDatabase.h"
#include "platform/FreeMemory.h"

// The one way table handlers reach a device database. It forwards every operation to the
// SQLite layer and watches the errors that come back: an I/O error, a corrupt file or a file
// that is no database makes it tell its delegate, once, on the main run loop, that the
// database is broken. Errors that arrive while a report is pending fold into it.
//
// The statements run with executeUpdate and executeQuery are kept prepared, by their text, and
// reset after each use, so a statement run for every row is compiled once per connection (the
// latest few dozen texts are kept). A kept statement whose result set is still open is not
// handed out again; the second caller gets a statement of its own. Transactions are
// STVDatabaseTransaction objects.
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
    // Kept statements go first: they would keep the connection open.
    void close();
    bool tableExists(const std::string& name) { return database_->tableExists(name); }

    // A statement of the caller's own, not kept.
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

    // The most the connection keeps of the file's pages in memory, in KiB (SQLite's own default
    // is kDefaultPageCacheKiB). Pages beyond a smaller size are handed back at once, and the
    // allocator hands its free memory back to the system when that pays (platform::FreeMemory).
    static constexpr int kDefaultPageCacheKiB = 2000;
    void setPageCacheKiB(int kibibytes);
    // Inside a write transaction of this connection, a number that stays while nothing but
    // this connection's own statements can have changed the file since it was read: another
    // write transaction, and any rollback, change it. 0 outside a write transaction.
    std::uint64_t writeState();
    // Every connection of the process hands back the pages its cache holds that no statement
    // is using, and then the allocator its free memory: for when work has ended, and only when
    // `memory` finds the process holds markedly more than after the last hand-back (pages
    // dropped otherwise are read again by the next burst). A connection in use on another
    // thread at that moment keeps its pages. From any thread.
    static void handBackUnusedMemory(
        platform::FreeMemory& memory = platform::FreeMemory::process());

    // Runs `told` on the caller's thread once what this connection wrote so far is stored: at once
    // outside a transaction (each statement is a commit of its own), at the commit of the
    // outermost transaction inside one (a savepoint's commit hands it on to the transaction around
    // it), and never when what it follows is rolled back.
    void afterCommit(std::function<void()> told);

    // Differs from an earlier answer whenever the file changed in between: a commit through
    // another connection (SQLite's data version) or a row changed through this one. Nothing
    // when it cannot be read.
    std::optional<std::pair<std::int64_t, std::int64_t>> changeStamp();

    void errorOccured(STVPreparedStatementWrapper* statementWrapper,
                      const SQLiteError& error) override;
    void errorOccured(STVResultSetWrapper* resultSetWrapper, const SQLiteError& error) override;

    void processError(const std::optional<SQLiteError>& error);
    // Whether the last statement that failed on this connection failed because another
    // connection kept the file locked past the wait: a lock wait, not a full volume or damage.
    bool lastFailureWasLockWait() const;

  private:
    friend class STVDatabaseTransaction;
    struct PendingReport;
    struct KeptStatement {
        std::string sql;
        std::shared_ptr<STVPreparedStatementWrapper> statement;
    };

    // The kept statement of the text, prepared when missing, or a new one while the kept one
    // reads results. Called with statementsLock_ held.
    std::shared_ptr<STVPreparedStatementWrapper> keptStatement(const std::string& sql,
                                                               SQLiteError* error);
    std::shared_ptr<STVPreparedStatementWrapper> prepareWithArguments(
        SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments,
        SQLiteStatement::Binding binding);
    // For STVDatabaseTransaction. `nested` tells whether the new one lies inside another. A
    // nested write transaction is a savepoint; a nested read one runs no statement at all, as
    // the outer transaction holds the lock already and a read has nothing to roll back.
    bool openTransaction(STVDatabaseTransaction::Kind kind, bool& nested);
    // Commits or rolls back; a failed commit leaves the transaction open.
    bool closeTransaction(STVDatabaseTransaction::Kind kind, bool nested, bool commit,
                          SQLiteError* error);
    void informDelegateThatDatabaseBroken(const std::shared_ptr<PendingReport>& report);
    void withdrawPendingReport();

    std::unique_ptr<SQLiteDatabase> database_;
    // Runs of kept statements and transaction steps, which may come from several threads.
    std::recursive_mutex statementsLock_;
    std::list<KeptStatement> keptStatements_;  // most recently used first
    std::unordered_map<std::string, std::list<KeptStatement>::iterator> keptStatementsBySQL_;
    int openTransactions_ = 0;
    // For each open transaction, outermost first, what is told once it is stored.
    std::vector<std::vector<std::function<void()>>> afterCommit_;
    std::uint64_t writeState_ = 0;
    int pageCacheKiB_ = kDefaultPageCacheKiB;
    STVDatabaseTransaction::Kind outermostTransactionKind_ = STVDatabaseTransaction::Kind::Write;
    std::thread::id transactionThread_;
    // The delivery runs on the main thread while the delegate may be cleared on another, so
    // both happen under this lock; it is recursive because a delegate may clear itself.
    std::recursive_mutex lock_;
    STVDatabaseWrapperDelegate* delegate_;
    bool informingDelegateInProgress_ = false;
    std::weak_ptr<PendingReport> pendingReport_;
    // The primary result code of the last failure; any thread.
    std::atomic<int> lastFailure_{0};
};
