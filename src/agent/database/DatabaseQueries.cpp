/*
 * Runs queries of which only the first row matters and turns it into a plain value. Most of the
 * functions set a default, then let withFirstRow overwrite it if a row arrives, so a failed query
 * and an empty answer look alike to the caller. answersRow steps the result itself because it has
 * to keep those two apart.
 */
#include "agent/database/DatabaseQueries.h"

#include "common/DBFormat.h"

namespace DatabaseQueries {
namespace {

// Runs `read` on the first row, if the query gives one.
template <typename Read>
void withFirstRow(STVDatabaseWrapper& database, const std::string& sql,
                  const std::vector<SQLiteValue>& arguments, Read read) {
    // No result means the query could not be run; read is then not called and the caller's default
    // stands.
    auto result = database.executeQuery(sql, arguments);
    if (!result) return;
    if (result->nextAndReturnError() == SQLiteResultSet::Step::Row) read(*result);
    // Closed as soon as the one row is read, so the statement does not stay open with rows left
    // unread.
    result->close();
}

}  // namespace

bool yieldsRow(STVDatabaseWrapper& database, const std::string& sql,
               const std::vector<SQLiteValue>& arguments) {
    bool found = false;
    withFirstRow(database, sql, arguments, [&](STVResultSetWrapper&) { found = true; });
    return found;
}

std::optional<bool> answersRow(STVDatabaseWrapper& database, const std::string& sql,
                               const std::vector<SQLiteValue>& arguments) {
    auto result = database.executeQuery(sql, arguments);
    if (!result) return std::nullopt;
    // The step is kept as a value, so the result can be closed before the outcome is judged.
    const auto step = result->nextAndReturnError();
    result->close();
    if (step == SQLiteResultSet::Step::Error) return std::nullopt;
    return step == SQLiteResultSet::Step::Row;
}

std::optional<std::string> firstText(STVDatabaseWrapper& database, const std::string& sql,
                                     const std::vector<SQLiteValue>& arguments) {
    std::optional<std::string> text;
    withFirstRow(database, sql, arguments,
                 [&](STVResultSetWrapper& row) { text = row.stringForColumnIndex(0); });
    return text;
}

int64_t firstInteger(STVDatabaseWrapper& database, const std::string& sql,
                     const std::vector<SQLiteValue>& arguments) {
    int64_t value = 0;
    withFirstRow(database, sql, arguments,
                 [&](STVResultSetWrapper& row) { value = row.bigIntForColumnIndex(0); });
    return value;
}

std::vector<int64_t> firstIntegers(STVDatabaseWrapper& database, const std::string& sql,
                                   std::size_t count, const std::vector<SQLiteValue>& arguments) {
    std::vector<int64_t> values(count, 0);
    // The lambda runs before withFirstRow returns, so capturing the local vector by reference
    // holds.
    withFirstRow(database, sql, arguments, [&](STVResultSetWrapper& row) {
        for (std::size_t i = 0; i < count; ++i) values[i] = row.bigIntForColumnIndex(int(i));
    });
    return values;
}

SQLiteValue dateTextOrNull(const std::optional<SQLiteDate>& date) {
    // The monostate alternative stands for SQL NULL when bound as an argument.
    if (!date) return std::monostate{};
    return DBFormat::dbFormat(*date);
}

}  // namespace DatabaseQueries
