/*
 * Steps through the rows of a query and reads their columns, telling the delegate and the caller
 * when a step fails. A read by name looks up the column's index and then goes through the read by
 * index, so a rule set there, such as the NULL checks for strings and 64-bit integers, holds for
 * both. The column reads themselves report nothing to the delegate.
 */
#include "agent/database/STVResultSetWrapper.h"

std::shared_ptr<STVResultSetWrapper> STVResultSetWrapper::create(
    std::shared_ptr<SQLiteResultSet> resultSet,
    std::weak_ptr<STVResultSetWrapperDelegate> delegate) {
    if (!resultSet) return nullptr;
    return std::make_shared<STVResultSetWrapper>(std::move(resultSet), std::move(delegate));
}

// The result set is stored unchecked and used unchecked, even by the destructor, so it must not be
// null; create sees to that.
STVResultSetWrapper::STVResultSetWrapper(std::shared_ptr<SQLiteResultSet> resultSet,
                                         std::weak_ptr<STVResultSetWrapperDelegate> delegate)
    : wrappedResultSet_(std::move(resultSet)), delegate_(std::move(delegate)) {}

STVResultSetWrapper::~STVResultSetWrapper() {
    close();
}

SQLiteResultSet::Step STVResultSetWrapper::nextAndReturnError(SQLiteError* error) {
    SQLiteError failure;
    // The error goes into a local first, so the delegate is given its details even when the caller
    // passed no pointer.
    auto step = wrappedResultSet_->nextAndReturnError(&failure);
    if (step == SQLiteResultSet::Step::Error) {
        processError(failure);
        if (error != nullptr) *error = failure;
    }
    // For a step other than Error the caller's `error` is left as it was, so the step has to be
    // looked at before the error.
    return step;
}

void STVResultSetWrapper::close() {
    wrappedResultSet_->close();
}

// Each read by name comes through here again, so a loop over many rows can fetch the index once
// and read by index instead.
int STVResultSetWrapper::columnIndexForName(const std::string& name) {
    return wrappedResultSet_->columnIndexForName(name);
}

int STVResultSetWrapper::intForColumnIndex(int index) const {
    return wrappedResultSet_->intForColumnIndex(index);
}
// Nothing is checked between look-up and read: what an unknown name gives is up to the wrapped
// result set, here and in the other reads by name.
int STVResultSetWrapper::intForColumn(const std::string& name) {
    return intForColumnIndex(columnIndexForName(name));
}
bool STVResultSetWrapper::boolForColumnIndex(int index) const {
    return wrappedResultSet_->boolForColumnIndex(index);
}
bool STVResultSetWrapper::boolForColumn(const std::string& name) {
    return boolForColumnIndex(columnIndexForName(name));
}
float STVResultSetWrapper::floatForColumnIndex(int index) const {
    return wrappedResultSet_->floatForColumnIndex(index);
}
float STVResultSetWrapper::floatForColumn(const std::string& name) {
    return floatForColumnIndex(columnIndexForName(name));
}
double STVResultSetWrapper::doubleForColumnIndex(int index) const {
    return wrappedResultSet_->doubleForColumnIndex(index);
}
double STVResultSetWrapper::doubleForColumn(const std::string& name) {
    return doubleForColumnIndex(columnIndexForName(name));
}
std::optional<SQLiteDate> STVResultSetWrapper::dateForColumnIndex(int index) const {
    return wrappedResultSet_->dateForColumnIndex(index);
}
std::optional<SQLiteDate> STVResultSetWrapper::dateForColumn(const std::string& name) {
    return dateForColumnIndex(columnIndexForName(name));
}
std::optional<SQLiteData> STVResultSetWrapper::dataForColumnIndex(int index) const {
    return wrappedResultSet_->dataForColumnIndex(index);
}
std::optional<SQLiteData> STVResultSetWrapper::dataForColumn(const std::string& name) {
    return dataForColumnIndex(columnIndexForName(name));
}
SQLiteValue STVResultSetWrapper::objectForColumnIndex(int index) const {
    return wrappedResultSet_->objectForColumnIndex(index);
}
SQLiteValue STVResultSetWrapper::objectForColumn(const std::string& name) {
    return objectForColumnIndex(columnIndexForName(name));
}
bool STVResultSetWrapper::isNullForColumnIndex(int index) const {
    return wrappedResultSet_->columnIndexIsNull(index);
}
bool STVResultSetWrapper::isNullForColumn(const std::string& name) {
    return isNullForColumnIndex(columnIndexForName(name));
}

std::optional<std::string> STVResultSetWrapper::stringForColumnIndex(int index) const {
    // NULL is tested first, so that it gives no value instead of whatever text the wrapped result
    // set would make of it.
    if (isNullForColumnIndex(index)) return std::nullopt;
    return wrappedResultSet_->stringForColumnIndex(index);
}
std::optional<std::string> STVResultSetWrapper::stringForColumn(const std::string& name) {
    return stringForColumnIndex(columnIndexForName(name));
}
long long STVResultSetWrapper::bigIntForColumnIndex(int index) const {
    // A stored 0 and NULL give the same answer; where the difference matters, ask
    // isNullForColumnIndex as well.
    if (isNullForColumnIndex(index)) return 0;
    return wrappedResultSet_->longLongIntForColumnIndex(index);
}
long long STVResultSetWrapper::bigIntForColumn(const std::string& name) {
    return bigIntForColumnIndex(columnIndexForName(name));
}

void STVResultSetWrapper::processError(const std::optional<SQLiteError>& error) {
    // The locked pointer lives until the end of the call, so the delegate cannot be destroyed
    // while it handles the error.
    auto delegate = delegate_.lock();
    if (delegate && error) delegate->errorOccured(this, *error);
}
