/*
 * Gives table handlers a shared hold on one database wrapper and the conversions between SQL NULL
 * and empty optionals: two helpers read columns out of a result row, and a template turns
 * optionals into values to bind.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/database/STVDatabaseWrapper.h"

// The base of every table handler: it holds the connection's database wrapper, through which
// all of its statements run.
class STVDBTableHandler {
  public:
    explicit STVDBTableHandler(std::shared_ptr<STVDatabaseWrapper> databaseHandler)
        : databaseHandler_(std::move(databaseHandler)) {}
    virtual ~STVDBTableHandler() = default;
    STVDBTableHandler(const STVDBTableHandler&) = delete;
    STVDBTableHandler& operator=(const STVDBTableHandler&) = delete;

    const std::shared_ptr<STVDatabaseWrapper>& databaseHandler() const { return databaseHandler_; }

  protected:
    static std::optional<std::string> stringOrNil(STVResultSetWrapper& resultSet,
                                                  const std::string& column);
    static std::optional<SQLiteDate> dateOrNil(STVResultSetWrapper& resultSet,
                                               const std::string& column);
    // The way back from the two readers above: an empty optional becomes std::monostate, the empty
    // alternative of the value, and a filled one is copied into it. T must convert to SQLiteValue.
    template <typename T>
    static SQLiteValue returnNSNullIfNil(const std::optional<T>& value) {
        if (!value) return std::monostate{};
        return *value;
    }

  private:
    std::shared_ptr<STVDatabaseWrapper> databaseHandler_;
};
