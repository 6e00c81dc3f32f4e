#pragma once

// The agent's graph in the test process, logged in at the local test service, with a memory
// file system mounted in the user's home as its volume (where this machine lets the test mount).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AgentFixture.h"
#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/client/STVClientManager.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/device/STVBackupedDeviceRepository.h"
#include "agent/device/STVClientAndDeviceManagersMediator.h"
#include "agent/device/STVDeviceManager.h"

namespace agent_testing {

class AgentGraphTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        ASSERT_NO_FATAL_FAILURE(writeServicePreferences(service));
        STVNetworkTool::useSettings(service_testing::settingsFor(service));
    }
    void TearDown() override {
        devices_.reset();
        graph_.reset();
    }
    // Logs in (unless a stored login is restored) and waits until the registry knows the volume.
    void buildGraph() {
        graph_ = std::make_unique<STVClientAndDeviceManagersMediator>();
        auto clientManager = std::make_shared<STVClientManager>();
        graph_->setClientManager(clientManager);
        if (clientManager->status() != STVClientManager::kLoggedIn) {
            clientManager->loginWithEmail("user@stovari.test", "stovari-password");
            ASSERT_TRUE(service_testing::runUntil(
                [&] { return clientManager->status() == STVClientManager::kLoggedIn; }));
        }
        devices_ = std::make_shared<STVDeviceManager>();
        graph_->setDeviceManager(devices_);
        ASSERT_TRUE(service_testing::runUntil([&] {
            auto registry = devices_->backupedDevicesRepository();
            return registry && registry->initialized() && !registry->busy() && !uid().empty();
        }));
    }
    // The volume's local id, or "" while the device list does not hold it.
    std::string uid() {
        for (const auto& entry : devices_->deviceList())
            if (entry->device()->lastKnownMountPoint() == disk_) return *entry->device()->localID();
        return "";
    }

    testsupport::TestServiceProcess service;
    MemoryVolume volume_{home() + "/Backup Disk"};
    const std::string& disk_ = volume_.path();
    std::unique_ptr<STVClientAndDeviceManagersMediator> graph_;
    std::shared_ptr<STVDeviceManager> devices_;
};

}  // namespace agent_testing
