#include "agent/database/STVDatabaseWrapper.h"

#include <sqlite3.h>

#include "platform/RunLoop.h"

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
    : database_(std::move(database)), delegate_(delegate) {}

STVDatabaseWrapper::~STVDatabaseWrapper() = default;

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

std::shared_ptr<STVPreparedStatementWrapper> STVDatabaseWrapper::prepareWithArguments(
    SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments) {
    auto statement = prepareStatement(sql, error);
    if (!statement) return nullptr;
    // A statement given fewer or more values than it has parameters would run with NULLs in
    // their place, or with values meant for something else.
    if (static_cast<int>(arguments.size()) != statement->parameterCount()) {
        if (error != nullptr) *error = SQLiteError{SQLITE_RANGE, "Wrong number of values: " + sql};
        statement->close();
        return nullptr;
    }
    if (!arguments.empty() && !statement->bindParameters(arguments)) {
        if (error != nullptr) *error = statement->wrappedStatement()->lastError();
        statement->close();
        return nullptr;
    }
    return statement;
}

bool STVDatabaseWrapper::executeUpdateAndReturnError(SQLiteError* error, const std::string& sql,
                                                     const std::vector<SQLiteValue>& arguments) {
    auto statement = prepareWithArguments(error, sql, arguments);
    if (!statement) return false;
    bool done = statement->executeUpdateAndReturnError(error);
    statement->close();
    return done;
}

std::shared_ptr<STVResultSetWrapper> STVDatabaseWrapper::executeQueryAndReturnError(
    SQLiteError* error, const std::string& sql, const std::vector<SQLiteValue>& arguments) {
    auto statement = prepareWithArguments(error, sql, arguments);
    if (!statement) return nullptr;
    // The statement stays open for the result set, which reads through it.
    return statement->executeQueryAndReturnError(error);
}

bool STVDatabaseWrapper::runTransactionStep(bool (SQLiteDatabase::*step)(SQLiteError*),
                                            SQLiteError* error) {
    SQLiteError failure;
    bool done = (database_.get()->*step)(&failure);
    if (!done) {
        processError(failure);
        if (error != nullptr) *error = failure;
    }
    return done;
}

bool STVDatabaseWrapper::beginTransactionAndReturnError(SQLiteError* error) {
    return runTransactionStep(&SQLiteDatabase::beginTransaction, error);
}

bool STVDatabaseWrapper::commitTransactionAndReturnError(SQLiteError* error) {
    return runTransactionStep(&SQLiteDatabase::commitTransaction, error);
}

bool STVDatabaseWrapper::rollbackTransactionAndReturnError(SQLiteError* error) {
    return runTransactionStep(&SQLiteDatabase::rollbackTransaction, error);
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
    if (code != SQLITE_IOERR && code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return;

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
