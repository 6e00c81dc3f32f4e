#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/database/SQLiteError.h"
#include "common/database/SQLiteValue.h"

class SQLiteStatement;

// The rows of one executed query, read one at a time.
class SQLiteResultSet {
  public:
    enum class Step { Row, Done, Error };

    explicit SQLiteResultSet(std::shared_ptr<SQLiteStatement> statement);
    ~SQLiteResultSet();
    SQLiteResultSet(const SQLiteResultSet&) = delete;
    SQLiteResultSet& operator=(const SQLiteResultSet&) = delete;

    Step nextAndReturnError(SQLiteError* error = nullptr);
    bool next() { return nextAndReturnError() == Step::Row; }
    void close();

    // -1 for a name that no column has (compared without regard to case).
    int columnIndexForName(const std::string& name);

    // Values of the current row; an index out of range reads as NULL.
    int intForColumnIndex(int index) const;
    long long longLongIntForColumnIndex(int index) const;
    bool boolForColumnIndex(int index) const;
    float floatForColumnIndex(int index) const;
    double doubleForColumnIndex(int index) const;
    std::optional<std::string> stringForColumnIndex(int index) const;
    std::optional<SQLiteDate> dateForColumnIndex(int index) const;
    std::optional<SQLiteData> dataForColumnIndex(int index) const;
    SQLiteValue objectForColumnIndex(int index) const;
    bool columnIndexIsNull(int index) const;

  private:
    bool validIndex(int index) const;

    std::shared_ptr<SQLiteStatement> statement_;
    std::map<std::string, int> columnIndexes_;
};
