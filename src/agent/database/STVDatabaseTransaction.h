#pragma once

#include "common/database/SQLiteError.h"

class STVDatabaseWrapper;

// One transaction on a database wrapper's connection, as an object: it begins when it is made,
// its changes are kept only by commit(), and it rolls back when it goes out of scope without
// one, whatever way the scope is left.
//
//     STVDatabaseTransaction transaction(database);
//     if (!transaction.began()) return false;   // nothing is written
//     ... statements ...
//     return transaction.commit();
//
// When it cannot begin (another connection keeps the write lock past the busy wait, a broken
// file), began() is false and the operation must fail as a whole. Going on without it would make
// every row a durable commit of its own, and an error halfway would leave half the operation
// stored.
//
// Made while another transaction of the same wrapper is open, it is a part of that one. A write
// transaction is then a savepoint: its commit keeps its changes for the outer transaction to
// store or drop, its rollback undoes its own changes only. A read transaction then costs
// nothing: the outer one holds the lock and one state of the file already. It does not begin when
// the outer one has already ended (the database rolls a transaction back by itself after some
// errors), as a write transaction inside a read one (which could not take the write lock at once),
// nor on a thread other than the outer one's.
//
// A write transaction takes the write lock at once, so it never fails halfway for lack of it;
// a read transaction only lets a series of reads see one state of the file and lock it once.
// A transaction belongs to the thread that made it, ends before the transactions made before
// it, and needs its wrapper to outlive it; it can be neither copied nor moved. Errors reach the
// wrapper like those of any statement, so a broken file is reported.
class STVDatabaseTransaction {
  public:
    enum class Kind { Write, Read };

    explicit STVDatabaseTransaction(STVDatabaseWrapper& database, Kind kind = Kind::Write);
    ~STVDatabaseTransaction();
    STVDatabaseTransaction(const STVDatabaseTransaction&) = delete;
    STVDatabaseTransaction& operator=(const STVDatabaseTransaction&) = delete;

    bool began() const { return state_ != State::NotBegun; }
    // Whether this one is a savepoint inside another.
    bool nested() const { return nested_; }
    // False when it never began, was committed already or the database refused; the changes
    // are then rolled back when the object goes.
    bool commit(SQLiteError* error = nullptr);

  private:
    enum class State { NotBegun, Open, Committed };

    STVDatabaseWrapper& database_;
    Kind kind_;
    State state_ = State::NotBegun;
    bool nested_ = false;
};
