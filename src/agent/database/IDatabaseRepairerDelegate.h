#pragma once

#include <optional>
#include <string>

class STVDatabaseRepairer;

// Asked by a database repairer, on its queue, before and after each step. Every question is
// optional: one that is not answered (nothing returned) counts as yes, except whether to retry
// a failed back-up, which counts as no.
class IDatabaseRepairerDelegate {
  public:
    virtual ~IDatabaseRepairerDelegate() = default;

    virtual std::optional<bool> shouldBeginRepairingBrokenDatabaseAtPath(STVDatabaseRepairer*,
                                                                         const std::string&) {
        return std::nullopt;
    }
    virtual std::optional<bool> shouldRetryRepairingAfterItHasFailedToRepairBrokenDatabaseAtPath(
        STVDatabaseRepairer*, const std::string&) {
        return std::nullopt;
    }
    virtual void hasRepairedBrokenDatabaseAtPath(STVDatabaseRepairer*, const std::string&) {}
    virtual std::optional<bool> shouldBeginBackingUpDatabaseAtPath(STVDatabaseRepairer*,
                                                                   const std::string&) {
        return std::nullopt;
    }
    virtual std::optional<bool> shouldRetryBackingUpAfterItHasFailedToBackUpDatabaseAtPath(
        STVDatabaseRepairer*, const std::string&) {
        return std::nullopt;
    }
    virtual void hasBackedUpDatabaseAtPath(STVDatabaseRepairer*, const std::string&) {}
    // The retried repair failed too: the database is lost and nothing further will be tried,
    // so the delegate must treat the device as broken and tell the user.
    virtual void hasFailedToRepairBrokenDatabaseAtPath(STVDatabaseRepairer*, const std::string&) {}
};
