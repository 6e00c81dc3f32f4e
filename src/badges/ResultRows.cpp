/*
 * Steps a result set to its end, closing it on both outcomes, and tells a normal end from a failed
 * step.
 */
#include "badges/ResultRows.h"

#include "common/database/SQLiteResultSet.h"

bool readEachRow(SQLiteResultSet& rows, const std::function<void(SQLiteResultSet&)>& read) {
    while (true) {
        const auto step = rows.nextAndReturnError();
        if (step != SQLiteResultSet::Step::Row) {
            rows.close();
            return step == SQLiteResultSet::Step::Done;
        }
        read(rows);
    }
}
