// The agent program with a login, against the local test service, and a real volume: a memory
// file system mounted in the user's home (where this machine lets the test mount).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "AgentFixture.h"
#include "AgentGraphFixture.h"
#include "AgentProcess.h"
#include "DeviceFixture.h"
#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/client/STVClientManager.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/device/STVBackupedDeviceRepository.h"
#include "agent/device/STVClientAndDeviceManagersMediator.h"
#include "agent/device/STVDeviceManager.h"
#include "common/STVUserDefaults.h"

using namespace device_testing;
using service_testing::runUntil;

namespace {

class AgentDevicesTest : public agent_testing::AgentGraphTest {
  protected:
    void SetUp() override {
        testing_support::installInto(root());
        AgentGraphTest::SetUp();
    }
    // What the service received since the request numbered `since`.
    bool serviceSaw(size_t since, const std::string& operation, const std::string& part = "") {
        auto requests = service.requests();
        for (size_t i = since; i < requests.size(); ++i)
            if (const auto& entry = requests[i];
                entry.value("operation", "") == operation &&
                (entry.value("body", "") + entry.value("query", nlohmann::json()).dump())
                        .find(part) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

TEST_F(AgentDevicesTest, TheAgentListsAndReportsARegisteredVolume) {
    if (!volume_.mount()) GTEST_SKIP() << "mounting is not allowed here";
    buildGraph();
    devices_->enableBackupForDeviceWithUID(uid());
    ASSERT_TRUE(runUntil([&] { return uid().rfind("device-", 0) == 0; }));
    const std::string id = uid();
    const std::string database = databaseOn(disk_, "account-1");
    EXPECT_EQ(sqlite3(database, "SELECT device_id FROM device"), id);
    graph_.reset();
    devices_.reset();

    // The agent restores the login, knows the volume by its database and, with its first
    // report, lists the account's devices.
    const size_t before = service.requests().size();
    testing_support::ChildProcess agent(root() + "/usr/lib/stovari/StovariAgent");
    EXPECT_TRUE(testing_support::eventually([&] {
        return serviceSaw(before, "add-client-meta") && serviceSaw(before, "get-device-meta", id) &&
               serviceSaw(before, "getDeviceList");
    }));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);

    // Disabled again here: removed at the service and on the volume.
    buildGraph();
    devices_->disableBackupForDeviceWithUID(id);
    ASSERT_TRUE(runUntil([&] {
        return !std::filesystem::exists(database) && devices_->backupedDevicesRepository() &&
               !devices_->backupedDevicesRepository()->busy();
    }));
    EXPECT_TRUE(serviceDevices(service, devices_->client()->clientId()).empty());
}
