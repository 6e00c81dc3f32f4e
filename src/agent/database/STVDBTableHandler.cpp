/*
 * Reads nullable columns of a result row as optionals, so that table handlers can tell a missing
 * value from a stored one.
 */
#include "agent/database/STVDBTableHandler.h"

std::optional<std::string> STVDBTableHandler::stringOrNil(STVResultSetWrapper& resultSet,
                                                          const std::string& column) {
    return resultSet.stringForColumn(column);
}

std::optional<SQLiteDate> STVDBTableHandler::dateOrNil(STVResultSetWrapper& resultSet,
                                                       const std::string& column) {
    // NULL is answered before the column is read as a date.
    if (resultSet.isNullForColumn(column)) return std::nullopt;
    return resultSet.dateForColumn(column);
}
