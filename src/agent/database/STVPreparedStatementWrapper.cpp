/*
 * Runs a prepared statement and sends a failure two ways: to the delegate, if it is still alive,
 * and to the caller's error pointer, if one was given. Updates and queries follow the same
 * pattern, and a query's rows come back in a wrapper of their own. The statement is closed in the
 * destructor.
 */
#include "agent/database/STVPreparedStatementWrapper.h"

std::shared_ptr<STVPreparedStatementWrapper> STVPreparedStatementWrapper::create(
    std::shared_ptr<SQLiteStatement> statement,
    std::weak_ptr<STVPreparedStatementWrapperDelegate> delegate) {
    if (!statement) return nullptr;
    return std::make_shared<STVPreparedStatementWrapper>(std::move(statement), std::move(delegate));
}

STVPreparedStatementWrapper::STVPreparedStatementWrapper(
    std::shared_ptr<SQLiteStatement> statement,
    std::weak_ptr<STVPreparedStatementWrapperDelegate> delegate)
    : wrappedStatement_(std::move(statement)), delegate_(std::move(delegate)) {}

STVPreparedStatementWrapper::~STVPreparedStatementWrapper() {
    wrappedStatement_->close();
}

bool STVPreparedStatementWrapper::executeUpdateAndReturnError(SQLiteError* error) {
    SQLiteError failure;
    bool done = wrappedStatement_->executeUpdate(&failure);
    if (!done) {
        // The delegate hears of the failure first, so during errorOccured the caller's variable
        // still holds its old value.
        processError(failure);
        if (error != nullptr) *error = failure;
    }
    return done;
}

std::shared_ptr<STVResultSetWrapper> STVPreparedStatementWrapper::executeQueryAndReturnError(
    SQLiteError* error) {
    SQLiteError failure;
    auto resultSet = wrappedStatement_->executeQuery(&failure);
    if (!resultSet) {
        processError(failure);
        if (error != nullptr) *error = failure;
        return nullptr;
    }
    // The cast gives null when the delegate is gone or is no result-set delegate; the rows can
    // still be read, but their errors go to no delegate.
    auto resultSetDelegate =
        std::dynamic_pointer_cast<STVResultSetWrapperDelegate>(delegate_.lock());
    return STVResultSetWrapper::create(std::move(resultSet), resultSetDelegate);
}

void STVPreparedStatementWrapper::processError(const std::optional<SQLiteError>& error) {
    auto delegate = delegate_.lock();
    if (delegate && error) delegate->errorOccured(this, *error);
}
