#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVDatabaseWrapper.h"

// Queries that answer one value or whether a row exists. A query that fails, a row that cannot
// be read and a NULL all answer the same as no row, so callers need no error paths of their own.
namespace DatabaseQueries {

bool yieldsRow(STVDatabaseWrapper& database, const std::string& sql,
               const std::vector<SQLiteValue>& arguments = {});
// The same, told apart from a query that could not be asked (the database stayed locked by
// another connection past the wait, say): yes, no, or nothing then. A caller that would act on
// "no row" (give up an upload whose journal row seems gone) asks this.
std::optional<bool> answersRow(STVDatabaseWrapper& database, const std::string& sql,
                               const std::vector<SQLiteValue>& arguments = {});
// The first column of the first row as text.
std::optional<std::string> firstText(STVDatabaseWrapper& database, const std::string& sql,
                                     const std::vector<SQLiteValue>& arguments = {});
// The first column of the first row as a 64-bit integer; 0 when there is none.
int64_t firstInteger(STVDatabaseWrapper& database, const std::string& sql,
                     const std::vector<SQLiteValue>& arguments = {});
// The first `count` columns of the first row as 64-bit integers, each 0 when NULL; all 0 when
// there is no row.
std::vector<int64_t> firstIntegers(STVDatabaseWrapper& database, const std::string& sql,
                                   std::size_t count,
                                   const std::vector<SQLiteValue>& arguments = {});

// A date bound as the database date text, or NULL.
SQLiteValue dateTextOrNull(const std::optional<SQLiteDate>& date);

}  // namespace DatabaseQueries
