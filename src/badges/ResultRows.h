#pragma once

#include <functional>

class SQLiteResultSet;

// Hands each row of a query to `read` and closes the result set; false when stepping failed
// (the rows read so far are then not to be trusted).
bool readEachRow(SQLiteResultSet& rows, const std::function<void(SQLiteResultSet&)>& read);
