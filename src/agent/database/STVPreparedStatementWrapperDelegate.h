/*
 * Lets an object hear of errors from executing a prepared statement, together with the wrapper
 * they came from.
 */
#pragma once

#include "common/database/SQLiteError.h"

class STVPreparedStatementWrapper;

class STVPreparedStatementWrapperDelegate {
  public:
    virtual ~STVPreparedStatementWrapperDelegate() = default;
    virtual void errorOccured(STVPreparedStatementWrapper* statementWrapper,
                              const SQLiteError& error) = 0;
};
