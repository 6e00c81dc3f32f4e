#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/database/SQLiteDatabase.h"
#include "common/database/SQLiteValue.h"

struct sqlite3_stmt;

// One prepared statement. A result set made from it reads through it; closing the statement
// while such a result set is open finishes the statement once the result set closes.
class SQLiteStatement : public std::enable_shared_from_this<SQLiteStatement> {
  public:
    SQLiteStatement(std::shared_ptr<SQLiteDatabase::Connection> connection,
                    sqlite3_stmt* statement);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    int parameterCount() const;
    // How texts and blobs are bound: copied, or borrowed when the caller's values outlive the
    // statement's run and the bindings are cleared after it (no copy per row).
    enum class Binding { Copied, Borrowed };
    // Binds by position from the first parameter on; false when there are more values than
    // parameters or a value cannot be bound.
    bool bindParameters(const std::vector<SQLiteValue>& values, SQLiteError* error = nullptr,
                        Binding binding = Binding::Copied);
    // Forgets every bound value, so that no borrowed text is left behind.
    void clearBindings();
    // Binds by name (":name", "@name" or "$name" in the text); false for a name the statement
    // does not have.
    bool bindParameterDictionary(const std::map<std::string, SQLiteValue>& values,
                                 SQLiteError* error = nullptr);

    bool executeUpdate(SQLiteError* error = nullptr);
    std::shared_ptr<class SQLiteResultSet> executeQuery(SQLiteError* error = nullptr);
    void close();

    // Used by the result set that reads through the statement.
    sqlite3_stmt* handle() const { return statement_; }
    SQLiteError lastError() const;
    void resultSetDidClose();

  private:
    bool bind(int index, const SQLiteValue& value, SQLiteError* error,
              Binding binding = Binding::Copied);
    void finalize();

    std::shared_ptr<SQLiteDatabase::Connection> connection_;
    sqlite3_stmt* statement_;
    bool resultSetOpen_ = false;
    bool closeRequested_ = false;
};
