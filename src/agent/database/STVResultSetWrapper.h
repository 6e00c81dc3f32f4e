/*
 * Declares a reader for the rows of one query. A caller steps with next or nextAndReturnError and,
 * once a row is reached, reads its columns by index or by name. Errors met while stepping go to a
 * weakly held delegate, which can be changed at any point between steps.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/database/STVResultSetWrapperDelegate.h"
#include "common/database/SQLiteResultSet.h"

// A result set of the SQLite layer whose errors are handed to the delegate, so that a broken
// file is noticed wherever a row is read. Closes its result set when it goes.
class STVResultSetWrapper {
  public:
    // Nothing without a result set.
    static std::shared_ptr<STVResultSetWrapper> create(
        std::shared_ptr<SQLiteResultSet> resultSet,
        std::weak_ptr<STVResultSetWrapperDelegate> delegate = {});
    // Public because std::make_shared needs it; create is the way in that checks for a null result
    // set.
    STVResultSetWrapper(std::shared_ptr<SQLiteResultSet> resultSet,
                        std::weak_ptr<STVResultSetWrapperDelegate> delegate);
    ~STVResultSetWrapper();
    // A copy would close the shared result set when it goes and end the reading for the other
    // wrapper too.
    STVResultSetWrapper(const STVResultSetWrapper&) = delete;
    STVResultSetWrapper& operator=(const STVResultSetWrapper&) = delete;

    SQLiteResultSet::Step nextAndReturnError(SQLiteError* error = nullptr);
    // False both at the end of the rows and on an error, so a loop on next alone cannot tell a
    // complete read from a broken one. The delegate still hears of the error; a caller that must
    // know itself uses nextAndReturnError.
    bool next() { return nextAndReturnError() == SQLiteResultSet::Step::Row; }
    // The destructor closes the result set as well; calling this earlier ends the reading without
    // waiting for the last owner to let go.
    void close();
    int columnIndexForName(const std::string& name);

    int intForColumnIndex(int index) const;
    int intForColumn(const std::string& name);
    bool boolForColumnIndex(int index) const;
    bool boolForColumn(const std::string& name);
    float floatForColumnIndex(int index) const;
    float floatForColumn(const std::string& name);
    double doubleForColumnIndex(int index) const;
    double doubleForColumn(const std::string& name);
    std::optional<SQLiteDate> dateForColumnIndex(int index) const;
    std::optional<SQLiteDate> dateForColumn(const std::string& name);
    std::optional<SQLiteData> dataForColumnIndex(int index) const;
    std::optional<SQLiteData> dataForColumn(const std::string& name);
    SQLiteValue objectForColumnIndex(int index) const;
    SQLiteValue objectForColumn(const std::string& name);
    bool isNullForColumnIndex(int index) const;
    bool isNullForColumn(const std::string& name);
    // Nothing for NULL.
    std::optional<std::string> stringForColumnIndex(int index) const;
    std::optional<std::string> stringForColumn(const std::string& name);
    // 0 for NULL.
    long long bigIntForColumnIndex(int index) const;
    long long bigIntForColumn(const std::string& name);

    // Does nothing when `error` is empty or the delegate is gone.
    void processError(const std::optional<SQLiteError>& error);

    const std::shared_ptr<SQLiteResultSet>& wrappedResultSet() const { return wrappedResultSet_; }
    // Null when no delegate was set or it has been destroyed since.
    std::shared_ptr<STVResultSetWrapperDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<STVResultSetWrapperDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    std::shared_ptr<SQLiteResultSet> wrappedResultSet_;
    // Weak, so that a result set kept for long does not keep its delegate alive.
    std::weak_ptr<STVResultSetWrapperDelegate> delegate_;
};
