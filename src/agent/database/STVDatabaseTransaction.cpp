/*
 * Binds a transaction to an object's lifetime: the constructor opens it through the wrapper, which
 * also sets nested_, and commit or the destructor closes it.
 */
#include "agent/database/STVDatabaseTransaction.h"

#include <sqlite3.h>

#include "agent/database/STVDatabaseWrapper.h"

STVDatabaseTransaction::STVDatabaseTransaction(STVDatabaseWrapper& database, Kind kind)
    : database_(database), kind_(kind) {
    if (database_.openTransaction(kind, nested_)) state_ = State::Open;
}

STVDatabaseTransaction::~STVDatabaseTransaction() {
    // Only an open transaction is closed here, since a second close would take one level too many
    // off the wrapper's count.
    if (state_ == State::Open) database_.closeTransaction(kind_, nested_, false, nullptr);
}

bool STVDatabaseTransaction::commit(SQLiteError* error) {
    if (state_ != State::Open) {
        if (error != nullptr) *error = SQLiteError{SQLITE_MISUSE, "No transaction to commit"};
        return false;
    }
    // A refused commit leaves the transaction open; the destructor then rolls it back.
    if (!database_.closeTransaction(kind_, nested_, true, error)) return false;
    state_ = State::Committed;
    return true;
}
