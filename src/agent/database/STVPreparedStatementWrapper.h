/*
 * Declares a statement wrapper that hands binding and closing straight to the statement and adds
 * error reporting around execution. Parameters are bound first, then one of the execute calls runs
 * the statement. The short forms go through the longer ones with a null pointer, so the delegate
 * is told of a failure either way.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVPreparedStatementWrapperDelegate.h"
#include "agent/database/STVResultSetWrapper.h"
#include "common/database/SQLiteStatement.h"

// A prepared statement of the SQLite layer whose errors are handed to the delegate. Result sets
// it makes report to the same delegate when it is also a result-set delegate. Closes its
// statement when it goes.
class STVPreparedStatementWrapper {
  public:
    // Nothing without a statement.
    static std::shared_ptr<STVPreparedStatementWrapper> create(
        std::shared_ptr<SQLiteStatement> statement,
        std::weak_ptr<STVPreparedStatementWrapperDelegate> delegate = {});
    // Public because std::make_shared needs it. It takes the statement unchecked and the methods
    // use it unchecked, so go through create, which turns a null one away.
    STVPreparedStatementWrapper(std::shared_ptr<SQLiteStatement> statement,
                                std::weak_ptr<STVPreparedStatementWrapperDelegate> delegate);
    ~STVPreparedStatementWrapper();
    // A copy would close the shared statement when it goes, while the other wrapper still uses it.
    STVPreparedStatementWrapper(const STVPreparedStatementWrapper&) = delete;
    STVPreparedStatementWrapper& operator=(const STVPreparedStatementWrapper&) = delete;

    int parameterCount() const { return wrappedStatement_->parameterCount(); }
    // The delegate is not told of a failed binding; the returned value is the only sign of it from
    // this wrapper.
    bool bindParameters(const std::vector<SQLiteValue>& values,
                        SQLiteStatement::Binding binding = SQLiteStatement::Binding::Copied) {
        return wrappedStatement_->bindParameters(values, nullptr, binding);
    }
    bool bindParameterDictionary(const std::map<std::string, SQLiteValue>& values) {
        return wrappedStatement_->bindParameterDictionary(values);
    }
    void close() { wrappedStatement_->close(); }

    bool executeUpdate() { return executeUpdateAndReturnError(nullptr); }
    // `error` is written only on failure, so judge success by the returned value.
    bool executeUpdateAndReturnError(SQLiteError* error);
    std::shared_ptr<STVResultSetWrapper> executeQuery() {
        return executeQueryAndReturnError(nullptr);
    }
    std::shared_ptr<STVResultSetWrapper> executeQueryAndReturnError(SQLiteError* error);

    // Does nothing when `error` is empty or the delegate is gone.
    void processError(const std::optional<SQLiteError>& error);

    const std::shared_ptr<SQLiteStatement>& wrappedStatement() const { return wrappedStatement_; }
    std::shared_ptr<STVPreparedStatementWrapperDelegate> delegate() const {
        return delegate_.lock();
    }
    // Result sets made earlier keep the delegate they were given.
    void setDelegate(std::weak_ptr<STVPreparedStatementWrapperDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    std::shared_ptr<SQLiteStatement> wrappedStatement_;
    // Weak, so that an object can own this wrapper and be its delegate without a cycle of
    // ownership.
    std::weak_ptr<STVPreparedStatementWrapperDelegate> delegate_;
};
