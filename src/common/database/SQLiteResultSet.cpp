/*
 * Steps a prepared query row by row and turns the columns of the row it stands on into C++ values.
 * The result set shares the statement it reads through, so a step comes first and the column
 * readers then work on whatever row that step reached. Column reads are checked against the open
 * statement, and a closed set or a column outside the row gives zero, false, NULL or an empty
 * optional. Closing hands the statement back, which lets it be run again or finished.
 */
#include "common/database/SQLiteResultSet.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/database/SQLiteStatement.h"

namespace {

std::string lowercase(std::string text) {
    // The unsigned char parameter matters: a byte above 127 passed to std::tolower as a negative
    // char would be undefined behaviour.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

SQLiteResultSet::SQLiteResultSet(std::shared_ptr<SQLiteStatement> statement)
    : statement_(std::move(statement)) {}

SQLiteResultSet::~SQLiteResultSet() {
    close();
}

void SQLiteResultSet::close() {
    if (!statement_) return;
    // The statement is told before the reference is dropped, because that reference may be the
    // last one keeping it alive. A second close, such as the destructor's after an explicit one,
    // finds no statement and returns early.
    statement_->resultSetDidClose();
    statement_.reset();
}

SQLiteResultSet::Step SQLiteResultSet::nextAndReturnError(SQLiteError* error) {
    if (!statement_ || statement_->handle() == nullptr) {
        if (error != nullptr) *error = SQLiteError{SQLITE_MISUSE, "The result set is closed"};
        return Step::Error;
    }
    // SQLite starts a finished statement over when it is stepped again, so reading must stop at
    // the first Done.
    int rc = sqlite3_step(statement_->handle());
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    if (error != nullptr) {
        *error = SQLiteError{rc, sqlite3_errmsg(sqlite3_db_handle(statement_->handle()))};
    }
    return Step::Error;
}

int SQLiteResultSet::columnIndexForName(const std::string& name) {
    if (!statement_ || statement_->handle() == nullptr) return -1;
    // The map is built on the first lookup and kept for later ones. emplace leaves an existing key
    // alone, so for columns "a" and "A" the name finds index 0, the first of the two.
    if (columnIndexes_.empty()) {
        int count = sqlite3_column_count(statement_->handle());
        for (int i = 0; i < count; ++i) {
            const char* column = sqlite3_column_name(statement_->handle(), i);
            if (column != nullptr) columnIndexes_.emplace(lowercase(column), i);
        }
    }
    auto found = columnIndexes_.find(lowercase(name));
    return found != columnIndexes_.end() ? found->second : -1;
}

// With three columns, indexes 0 to 2 pass and -1 does not, so a failed name lookup can be handed
// straight to a column reader.
bool SQLiteResultSet::validIndex(int index) const {
    return statement_ && statement_->handle() != nullptr && index >= 0 &&
           index < sqlite3_column_count(statement_->handle());
}

bool SQLiteResultSet::columnIndexIsNull(int index) const {
    return !validIndex(index) || sqlite3_column_type(statement_->handle(), index) == SQLITE_NULL;
}

int SQLiteResultSet::intForColumnIndex(int index) const {
    // SQLite keeps only the lower 32 bits of a larger integer: 4294967297 reads as 1 here, while
    // the 64-bit reader returns it whole.
    return validIndex(index) ? sqlite3_column_int(statement_->handle(), index) : 0;
}

long long SQLiteResultSet::longLongIntForColumnIndex(int index) const {
    return validIndex(index) ? sqlite3_column_int64(statement_->handle(), index) : 0;
}

bool SQLiteResultSet::boolForColumnIndex(int index) const {
    // The value goes through an integer first, so a real 0.5 is cut to 0 and reads as false.
    return longLongIntForColumnIndex(index) != 0;
}

float SQLiteResultSet::floatForColumnIndex(int index) const {
    return static_cast<float>(doubleForColumnIndex(index));
}

double SQLiteResultSet::doubleForColumnIndex(int index) const {
    return validIndex(index) ? sqlite3_column_double(statement_->handle(), index) : 0.0;
}

std::optional<std::string> SQLiteResultSet::stringForColumnIndex(int index) const {
    if (columnIndexIsNull(index)) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(statement_->handle(), index);
    if (text == nullptr) return std::nullopt;
    // The size is asked after the text, since fetching the text may convert the value to UTF-8 and
    // the count must be of the converted bytes. Using the count also keeps text that contains zero
    // bytes whole.
    int size = sqlite3_column_bytes(statement_->handle(), index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<SQLiteDate> SQLiteResultSet::dateForColumnIndex(int index) const {
    if (columnIndexIsNull(index)) return std::nullopt;
    // Dates are bound as real seconds; a double keeps microseconds for dates of our era, so
    // the value is rounded to them to read back what was written.
    double seconds = doubleForColumnIndex(index);
    // A product that lands just below 1500000 still gives 1500000 microseconds, where a plain cast
    // would cut it to 1499999.
    auto microseconds = std::chrono::microseconds(std::llround(seconds * 1e6));
    return SQLiteDate(std::chrono::duration_cast<SQLiteDate::duration>(microseconds));
}

std::optional<SQLiteData> SQLiteResultSet::dataForColumnIndex(int index) const {
    if (columnIndexIsNull(index)) return std::nullopt;
    const auto* bytes =
        static_cast<const unsigned char*>(sqlite3_column_blob(statement_->handle(), index));
    int size = sqlite3_column_bytes(statement_->handle(), index);
    // SQLite returns a null pointer for a blob of length zero. NULL was ruled out above, so such a
    // value becomes empty data, not an empty optional.
    if (bytes == nullptr) return SQLiteData{};
    return SQLiteData(bytes, bytes + size);
}

SQLiteValue SQLiteResultSet::objectForColumnIndex(int index) const {
    if (!validIndex(index)) return std::monostate{};
    // The type is that of the value in this row, not the column's declared one. A date stored as
    // real seconds therefore comes back as a double, because SQLite has no type of its own for
    // dates.
    switch (sqlite3_column_type(statement_->handle(), index)) {
        case SQLITE_INTEGER:
            return longLongIntForColumnIndex(index);
        case SQLITE_FLOAT:
            return doubleForColumnIndex(index);
        case SQLITE_TEXT:
            return *stringForColumnIndex(index);
        case SQLITE_BLOB:
            return *dataForColumnIndex(index);
        default:
            return std::monostate{};
    }
}
