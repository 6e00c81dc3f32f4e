#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "agent/client/STVBackupStatusManager.h"
#include "agent/client/STVRemoteBackupStatusRepository.h"
#include "support/TestServiceProcess.h"

namespace device_testing {

// Stands in for the backup status report: the remote repository answers its fixed state.
class FixedReport : public STVBackupStatusManager {
  public:
    explicit FixedReport(int32_t initial) : STVBackupStatusManager(nullptr), state(initial) {
        auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
        std::lock_guard lock(repository.objectMonitor());
        repository.setBackupManager(this);
    }
    ~FixedReport() override {
        auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
        {
            std::lock_guard lock(repository.objectMonitor());
            repository.setBackupManager(nullptr);
        }
        repository.discardChanges();
        repository.removeAllObjects();
    }
    int32_t status() const override { return state; }
    void setNetworkErrorProcessed() override { ++networkErrorsProcessed; }
    void updateNow() override {}

    int32_t state;
    int networkErrorsProcessed = 0;
};

// The account's database on a volume with a hidden database folder.
inline std::string databaseOn(const std::string& mountPoint, const std::string& accountId) {
    return mountPoint + "/.stovari/Stovari-Account-" + accountId + ".db";
}

// A running agent may be committing to the database: the read waits for its lock rather than
// failing with an empty answer.
inline std::string sqlite3(const std::string& database, const std::string& sql) {
    return testing_support::captureOutput(
        {"sqlite3", "-batch", "-cmd", ".timeout 10000", database, sql});
}

// The devices of the client's account as the service holds them: id -> name, type, rules.
inline nlohmann::json serviceDevices(testsupport::TestServiceProcess& service,
                                     const std::string& clientId) {
    return service.command({{"command", "state"}, {"clientId", clientId}})["devices"];
}

// How often the service received an operation.
inline size_t requestsOf(testsupport::TestServiceProcess& service, const std::string& operation) {
    size_t count = 0;
    for (const auto& entry : service.requests())
        if (entry.value("operation", "") == operation) ++count;
    return count;
}

// Each element's text of a rules list as the service stored it.
inline std::vector<std::string> ruleValues(const std::string& rules, const std::string& element) {
    std::vector<std::string> values;
    std::regex pattern("<" + element + ">([^<]*)</" + element + ">");
    for (std::sregex_iterator it(rules.begin(), rules.end(), pattern), end; it != end; ++it)
        values.push_back((*it)[1]);
    return values;
}

}  // namespace device_testing
