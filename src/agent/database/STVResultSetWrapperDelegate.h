/*
 * Lets an object hear of errors met while stepping through a result set.
 */
#pragma once

#include "common/database/SQLiteError.h"

class STVResultSetWrapper;

class STVResultSetWrapperDelegate {
  public:
    virtual ~STVResultSetWrapperDelegate() = default;
    virtual void errorOccured(STVResultSetWrapper* resultSetWrapper, const SQLiteError& error) = 0;
};
