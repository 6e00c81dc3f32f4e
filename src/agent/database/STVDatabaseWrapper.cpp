#include "agent/database/STVDatabaseWrapper.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_set>

#include "platform/FreeMemory.h"
#include "platform/RunLoop.h"

namespace {

// Enough for every statement the table handlers run over and over; texts made for one use (id
// lists of varying length) pass through without pushing those out for long.
constexpr size_t kKeptStatements = 64;

constexpr const char* kSavepoint = "nested_transaction";

// The wrappers alive in the process, for handBackUnusedMemory.
struct LiveWrappers {
    std::mutex lock;
    std::unordered_set<STVDatabaseWrapper*> wrappers;

    static LiveWrappers& shared() {
        static LiveWrappers live;
        return live;
    }
};

}  // namespace

// A scheduled report holds its wrapper until it has run or has been withdrawn.
struct STVDatabaseWrapper::PendingReport {
    std::shared_ptr<STVDatabaseWrapper> wrapper;
};

std::shared_ptr<STVDatabaseWrapper> STVDatabaseWrapper::create(
    std::unique_ptr<SQLiteDatabase> database, STVDatabaseWrapperDelegate* delegate) {
    if (!database) return nullptr;
    return std::make_shared<STVDatabaseWrapper>(std::move(database), delegate);
}

STVDatabaseWrapper::STVDatabaseWrapper(std::unique_ptr<SQLiteDatabase> database,
                                       STVDatabaseWrapperDelegate* delegate)
    : database_(std::move(database)), delegate_(delegate) {
    auto& live = LiveWrappers::shared();
    std::lock_guard guard(live.lock);
    live.wrappers.insert(this);
}

STVDatabaseWrapper::~STVDatabaseWrapper() {
    auto& live = LiveWrappers::shared();
    std::lock_guard guard(live.lock);
    live.wrappers.erase(this);
}

STVDatabaseWrapperDelegate* STVDatabaseWrapper::delegate() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return delegate_;
}

void STVDatabaseWrapper::setDelegate(STVDatabaseWrapperDelegate* delegate) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    withdrawPendingReport();
    delegate_ = delegate;
}

void STVDatabaseWrapper::withdrawPendingReport() {
    if (auto report = pendingReport_.lock()) {
        // The wrapper is released by the caller's frame, never inside this one: whoever calls
        // a member holds a reference.
        report->wrapper.reset();
    }
    pendingReport_.reset();
    informingDelegateInProgress_ = false;
}

std::shared_ptr<STVPreparedStatementWrapper> STVDatabaseWrapper::prepareStatement(
    const std::string& sql, SQLiteError* error) {
    SQLiteError failure;
    auto statement = database_->prepareStatement(sql, &failure);
    if (!statement) {
        processError(failure);
        if (error != nullptr) *error = failure;
        return nullptr;
    }
    return STVPreparedStatementWrapper::create(
        std::move(statement),
        std::weak_ptr<STVPreparedStatementWrapperDelegate>(shared_from_this()));
}

void STVDatabaseWrapper::close() {
    // Under the lock, so that handBackUnusedMemory never meets a handle being closed.
    std::lock_guard<std::recursive_mutex> guard(statementsLock_);
    keptStatementsBySQL_.clear();
    keptStatements_.clear();
    database_->close();
}

std::optional<std::pair<std::int64_t, std::int64_t>> STVDatabaseWrapper::changeStamp() {
    auto result = executeQuery("PRAGMA data_version");
    if (!result) return std::nullopt;
    const bool read = result->next();
    const std::int64_t version = read ? result->bigIntForColumnIndex(0) : 0;
    result->close();
    if (!read) return std::nullopt;
    return std::make_pair(
        version, static_cast<std::int64_t>(sqlite3_total_changes64(database_->sqliteHandle())));
}

std::shared_ptr<STVPreparedStatementWrapper> STVDatabaseWrapper::keptStatement(
    const std::string& sql, SQLiteError* error) {
    auto found = keptStatementsBySQL_.find(sql);
    if (found != keptStatementsBySQL_.end()) {
        keptStatements_.splice(keptStatements_.begin(), keptStatements_, found->second);
        auto& kept = found->second->statement;
        // An open result set holds the statement too, and reads through it.
        if (kept->wrappedStatement().use_count() == 1) return kept;
        return prepareStatement(sql, error);
    }
    auto statement = prepareStatement(sql, error);
    if (!statement) return nullptr;
    keptStatements_.push_front({sql, statement});
    keptStatementsBySQL_[sql] = keptStatements_.begin();
    if (keptStatements_.size() > kKeptStatements) {
        // One still reading results is finished by its result set, which holds it.
        keptStatementsBySQL_.erase(keptStatements_.back().sql);
        keptStatements_.pop_back();
    }
    return statement;
}

std::shared_ptr<STVPreparedStatementWrapper> STVDatabaseWrapper::prepareWithArguments(
    SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments,
    SQLiteStatement::Binding binding) {
    auto statement = keptStatement(sql, error);
    if (!statement) return nullptr;
    // A statement given fewer or more values than it has parameters would run with NULLs in
    // their place, or with values meant for something else.
    if (static_cast<int>(arguments.size()) != statement->parameterCount()) {
        if (error != nullptr) *error = SQLiteError{SQLITE_RANGE, "Wrong number of values: " + sql};
        return nullptr;
    }
    if (!arguments.empty() && !statement->bindParameters(arguments, binding)) {
        if (error != nullptr) *error = statement->wrappedStatement()->lastError();
        statement->wrappedStatement()->clearBindings();
        return nullptr;
    }
    return statement;
}

bool STVDatabaseWrapper::executeUpdateAndReturnError(SQLiteError* error, const std::string& sql,
                                                     const std::vector<SQLiteValue>& arguments) {
    std::lock_guard<std::recursive_mutex> guard(statementsLock_);
    // The arguments outlive the run, so their texts are not copied; the bindings are cleared
    // after it, and a statement is reset after its run whatever the outcome.
    auto statement =
        prepareWithArguments(error, sql, arguments, SQLiteStatement::Binding::Borrowed);
    if (!statement) return false;
    const bool done = statement->executeUpdateAndReturnError(error);
    if (!arguments.empty()) statement->wrappedStatement()->clearBindings();
    return done;
}

std::shared_ptr<STVResultSetWrapper> STVDatabaseWrapper::executeQueryAndReturnError(
    SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments) {
    std::lock_guard<std::recursive_mutex> guard(statementsLock_);
    // The result set outlives the arguments, so their texts are copied.
    auto statement = prepareWithArguments(error, sql, arguments, SQLiteStatement::Binding::Copied);
    if (!statement) return nullptr;
    // The result set reads through the statement and resets it when it closes.
    return statement->executeQueryAndReturnError(error);
}

void STVDatabaseWrapper::setPageCacheKiB(int kibibytes) {
    std::lock_guard<std::recursive_mutex> guard(statementsLock_);
    sqlite3* handle = database_->sqliteHandle();
    if (handle == nullptr) return;
    // Not a kept statement: the setting is made when the statement is prepared, not when run.
    const std::string setting = "PRAGMA cache_size = " + std::to_string(-kibibytes);
    if (sqlite3_exec(handle, setting.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return;
    if (kibibytes < pageCacheKiB_) {
        sqlite3_db_release_memory(handle);
        // The pages freed lie among what lives on: the allocator gives them back to the system
        // only when asked (a scan's 16 MiB of pages stayed in the agent's memory for good).
        // Asked only when that much was freed: a small pass's few pages are not worth it.
        platform::FreeMemory::process().handBackIfWorthwhile();
    }
    pageCacheKiB_ = kibibytes;
}

void STVDatabaseWrapper::handBackUnusedMemory(platform::FreeMemory& memory) {
    // Pages dropped now would only be read again by the next burst of work (the journal runs
    // dry after every folder of new files) unless the process holds markedly more than before.
    if (!memory.worthHandingBack()) return;
    {
        auto& live = LiveWrappers::shared();
        std::lock_guard guard(live.lock);
        for (auto* wrapper : live.wrappers) {
            // Never waited for: the thread using it may be waiting for this one.
            std::unique_lock statements(wrapper->statementsLock_, std::try_to_lock);
            if (!statements) continue;
            if (sqlite3* handle = wrapper->database_->sqliteHandle())
                sqlite3_db_release_memory(handle);
        }
    }
    memory.handBack();
}

bool STVDatabaseWrapper::openTransaction(STVDatabaseTransaction::Kind kind, bool& nested) {
    using Kind = STVDatabaseTransaction::Kind;
    std::lock_guard<std::recursive_mutex> guard(statementsLock_);
    nested = openTransactions_ > 0;
    if (nested) {
        // Another thread's statements would fall into this thread's transaction.
        if (transactionThread_ != std::this_thread::get_id()) return false;
        if (kind == Kind::Write && outermostTransactionKind_ == Kind::Read) return false;
        // The database rolled the outer one back by itself after an error.
        sqlite3* handle = database_->sqliteHandle();
        if (handle == nullptr || sqlite3_get_autocommit(handle) != 0) return false;
        if (kind == Kind::Write && !executeUpdate(std::string("SAVEPOINT ") + kSavepoint))
            return false;
    } else {
        if (!executeUpdate(kind == Kind::Write ? "BEGIN IMMEDIATE TRANSACTION"
                                               : "BEGIN DEFERRED TRANSACTION")) {
            return false;
        }
        outermostTransactionKind_ = kind;
        transactionThread_ = std::this_thread::get_id();
        ++writeState_;
    }
    ++openTransactions_;
    afterCommit_.emplace_back();
    return true;
}

void STVDatabaseWrapper::afterCommit(std::function<void()> told) {
    {
        std::lock_guard<std::recursive_mutex> guard(statementsLock_);
        if (openTransactions_ > 0 && transactionThread_ == std::this_thread::get_id()) {
            afterCommit_.back().push_back(std::move(told));
            return;
        }
    }
    told();
}

std::uint64_t STVDatabaseWrapper::writeState() {
    std::lock_guard<std::recursive_mutex> guard(statementsLock_);
    sqlite3* handle = database_->sqliteHandle();
    // The database may have rolled the transaction back by itself after an error.
    if (openTransactions_ == 0 ||
        outermostTransactionKind_ != STVDatabaseTransaction::Kind::Write || handle == nullptr ||
        sqlite3_get_autocommit(handle) != 0)
        return 0;
    return writeState_;
}

bool STVDatabaseWrapper::closeTransaction(STVDatabaseTransaction::Kind kind, bool nested,
                                          bool commit, SQLiteError* error) {
    std::vector<std::function<void()>> stored;
    {
        std::lock_guard<std::recursive_mutex> guard(statementsLock_);
        const std::string savepoint = kSavepoint;
        // A nested read transaction runs no statement, and stores or drops nothing of its own.
        const bool nestedRead = nested && kind == STVDatabaseTransaction::Kind::Read;
        if (commit && !nestedRead &&
            !executeUpdateAndReturnError(
                error, nested ? "RELEASE SAVEPOINT " + savepoint : "COMMIT TRANSACTION")) {
            return false;
        }
        if (!commit && !nestedRead) {
            if (nested) {
                // Rolling back to a savepoint keeps it open; releasing it then ends it.
                executeUpdate("ROLLBACK TRANSACTION TO SAVEPOINT " + savepoint);
                executeUpdate("RELEASE SAVEPOINT " + savepoint);
            } else {
                executeUpdate("ROLLBACK TRANSACTION");
            }
            ++writeState_;
        }
        auto own = std::move(afterCommit_.back());
        afterCommit_.pop_back();
        --openTransactions_;
        if (commit || nestedRead) {
            // What a nested one stored is the outer transaction's to store or drop.
            if (nested) {
                for (auto& told : own) afterCommit_.back().push_back(std::move(told));
            } else {
                stored = std::move(own);
            }
        }
    }
    // Told outside the lock: what is told may run statements of its own.
    for (auto& told : stored) told();
    // A moment when the work's temporaries are gone: free memory kept beside a cache growing
    // through a long run of commits (a scan of 300,000 files after the kernel's event queue
    // overflowed) goes back here, not only once the work ends. Outside the lock, so no other
    // thread waits for the hand-back.
    if (commit && !nested && kind == STVDatabaseTransaction::Kind::Write)
        platform::FreeMemory::process().handBackIfGrown();
    return true;
}

void STVDatabaseWrapper::errorOccured(STVPreparedStatementWrapper*, const SQLiteError& error) {
    processError(error);
}

void STVDatabaseWrapper::errorOccured(STVResultSetWrapper*, const SQLiteError& error) {
    processError(error);
}

void STVDatabaseWrapper::processError(const std::optional<SQLiteError>& error) {
    if (!error) return;
    const int code = error->primaryCode();
    lastFailure_.store(code, std::memory_order_relaxed);
    // A file deleted while open (SQLite then refuses every change to it) is reported as well:
    // the owner tells it from damage by the file's link count.
    if (code != SQLITE_IOERR && code != SQLITE_CORRUPT && code != SQLITE_NOTADB &&
        error->code != SQLITE_READONLY_DBMOVED)
        return;

    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (delegate_ == nullptr || informingDelegateInProgress_) return;
    informingDelegateInProgress_ = true;
    auto report = std::make_shared<PendingReport>();
    report->wrapper = shared_from_this();
    pendingReport_ = report;
    const bool scheduled = platform::RunLoop::main().perform(
        [report] {
            if (auto wrapper = report->wrapper) wrapper->informDelegateThatDatabaseBroken(report);
        },
        platform::RunLoop::kDefaultMode);
    // Once the main thread is gone nobody can be told; no report stays pending for ever.
    if (!scheduled) withdrawPendingReport();
}

bool STVDatabaseWrapper::lastFailureWasLockWait() const {
    const int code = lastFailure_.load(std::memory_order_relaxed);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void STVDatabaseWrapper::informDelegateThatDatabaseBroken(
    const std::shared_ptr<PendingReport>& report) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (pendingReport_.lock() != report) return;  // withdrawn meanwhile
    if (delegate_ != nullptr) delegate_->databaseHasBeenBrokenForWrapper(this);
    // A delegate that cleared or replaced itself above has withdrawn this report already.
    if (pendingReport_.lock() == report) {
        pendingReport_.reset();
        informingDelegateInProgress_ = false;
    }
    report->wrapper.reset();
}
