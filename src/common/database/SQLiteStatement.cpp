/*
 * Binds values to a prepared SQLite statement, then runs it to its end or lends it to a result set
 * that steps it. Two flags govern its lifetime: while a result set is open another run is refused,
 * and a close is only noted until that result set gives the statement back. Each run ends in a
 * reset, which keeps the bound values, so a statement can be run again with all, some or none of
 * them replaced.
 */
#include "common/database/SQLiteStatement.h"

#include <sqlite3.h>

#include "common/database/SQLiteResultSet.h"

SQLiteStatement::SQLiteStatement(std::shared_ptr<SQLiteDatabase::Connection> connection,
                                 sqlite3_stmt* statement)
    : connection_(std::move(connection)), statement_(statement) {}

SQLiteStatement::~SQLiteStatement() {
    // This runs before the members are destroyed, so the statement is finalized while connection_
    // still holds the database open.
    finalize();
}

void SQLiteStatement::finalize() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    statement_ = nullptr;
}

// The code and message belong to the connection, not to this statement, so they must be read right
// after the failing call, before another call on the same connection replaces them.
SQLiteError SQLiteStatement::lastError() const {
    sqlite3* db = statement_ != nullptr ? sqlite3_db_handle(statement_) : nullptr;
    if (db == nullptr) return SQLiteError{SQLITE_MISUSE, "The statement is closed"};
    return SQLiteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

int SQLiteStatement::parameterCount() const {
    return statement_ != nullptr ? sqlite3_bind_parameter_count(statement_) : 0;
}

bool SQLiteStatement::bind(int index, const SQLiteValue& value, SQLiteError* error,
                           Binding binding) {
    // With SQLITE_STATIC SQLite keeps just the pointer, so the caller's value must stay unchanged
    // until the binding is cleared or replaced; SQLITE_TRANSIENT copies during the call. Numbers
    // and dates are passed by value either way.
    const sqlite3_destructor_type keep =
        binding == Binding::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(statement_, index);
    } else if (auto* integer = std::get_if<long long>(&value)) {
        rc = sqlite3_bind_int64(statement_, index, *integer);
    } else if (auto* real = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(statement_, index, *real);
    } else if (auto* text = std::get_if<std::string>(&value)) {
        rc = sqlite3_bind_text64(statement_, index, text->data(), text->size(), keep, SQLITE_UTF8);
    } else if (auto* data = std::get_if<SQLiteData>(&value)) {
        rc = sqlite3_bind_blob64(statement_, index, data->data(), data->size(), keep);
    } else if (auto* date = std::get_if<SQLiteDate>(&value)) {
        // Fractions survive the conversion: a date one and a half seconds after the epoch is bound
        // as 1.5.
        auto seconds = std::chrono::duration<double>(date->time_since_epoch()).count();
        rc = sqlite3_bind_double(statement_, index, seconds);
    }
    if (rc != SQLITE_OK) {
        if (error != nullptr) *error = lastError();
        return false;
    }
    return true;
}

bool SQLiteStatement::bindParameters(const std::vector<SQLiteValue>& values, SQLiteError* error,
                                     Binding binding) {
    // Too few values are accepted: with three parameters and two values, the third keeps what an
    // earlier call bound, or NULL if nothing was.
    if (statement_ == nullptr || static_cast<int>(values.size()) > parameterCount()) {
        if (error != nullptr) *error = SQLiteError{SQLITE_RANGE, "More values than parameters"};
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // SQLite counts parameters from 1, so values[0] goes to parameter 1. When one fails, those
        // before it stay bound.
        if (!bind(static_cast<int>(i) + 1, values[i], error, binding)) return false;
    }
    return true;
}

void SQLiteStatement::clearBindings() {
    if (statement_ != nullptr) sqlite3_clear_bindings(statement_);
}

bool SQLiteStatement::bindParameterDictionary(const std::map<std::string, SQLiteValue>& values,
                                              SQLiteError* error) {
    if (statement_ == nullptr) {
        if (error != nullptr) *error = lastError();
        return false;
    }
    for (const auto& [name, value] : values) {
        int index = 0;
        // SQLite treats the prefix as part of the name, while the keys here come without it. The
        // first match wins: if the text has both ":id" and "@id", the key "id" binds ":id" alone.
        for (const char* prefix : {":", "@", "$"}) {
            index = sqlite3_bind_parameter_index(statement_, (prefix + name).c_str());
            if (index > 0) break;
        }
        if (index == 0) {
            if (error != nullptr) *error = SQLiteError{SQLITE_RANGE, "No parameter " + name};
            return false;
        }
        if (!bind(index, value, error)) return false;
    }
    return true;
}

bool SQLiteStatement::executeUpdate(SQLiteError* error) {
    if (statement_ == nullptr || resultSetOpen_) {
        if (error != nullptr) *error = SQLiteError{SQLITE_MISUSE, "The statement is not usable"};
        return false;
    }
    // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
    int rc = sqlite3_step(statement_);
    while (rc == SQLITE_ROW) rc = sqlite3_step(statement_);
    bool done = rc == SQLITE_DONE;
    if (!done && error != nullptr)
        *error = SQLiteError{rc, sqlite3_errmsg(sqlite3_db_handle(statement_))};
    // The error message was copied above, ahead of this call on the same connection. The reset
    // ends the run even after a failure, so the statement does not stay active.
    sqlite3_reset(statement_);
    return done;
}

std::shared_ptr<SQLiteResultSet> SQLiteStatement::executeQuery(SQLiteError* error) {
    if (statement_ == nullptr || resultSetOpen_) {
        if (error != nullptr) *error = SQLiteError{SQLITE_MISUSE, "The statement is not usable"};
        return nullptr;
    }
    // Nothing is stepped yet: an error in running the query shows at the result set's first step,
    // not here. The flag stays up until the result set closes.
    resultSetOpen_ = true;
    return std::make_shared<SQLiteResultSet>(shared_from_this());
}

void SQLiteStatement::resultSetDidClose() {
    resultSetOpen_ = false;
    // The reset also ends a query whose rows were not all read. It comes before a postponed close,
    // which then frees the statement.
    if (statement_ != nullptr) sqlite3_reset(statement_);
    if (closeRequested_) finalize();
}

void SQLiteStatement::close() {
    closeRequested_ = true;
    if (!resultSetOpen_) finalize();
}
