#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "ServiceFixture.h"
#include "agent/client/STVNetworkTool.h"
#include "common/STVUserDefaults.h"
#include "platform/Value.h"
#include "support/TestServiceProcess.h"

namespace agent_testing {

// The agent program finds the service through the preferences: writes the service settings
// there, for an agent started afterwards.
inline void writeServicePreferences(const STVNetworkTool::Settings& settings) {
    auto& preferences = STVUserDefaults::standardUserDefaults();
    preferences.setObject(platform::Value(settings.smsServerURL), STVNetworkTool::kSMSServerURLKey);
    preferences.setObject(platform::Value(settings.tsmsServerURL),
                          STVNetworkTool::kTSMSServerURLKey);
    preferences.setObject(platform::Value(settings.ioServerURL), STVNetworkTool::kIOServerURLKey);
    preferences.setObject(platform::Value(settings.extraCAFile), STVNetworkTool::kExtraCAFileKey);
    platform::Value::Dictionary connectTo;
    for (const auto& [host, target] : settings.connectTo) connectTo.emplace(host, target);
    preferences.setObject(platform::Value(connectTo), STVNetworkTool::kConnectToKey);
    ASSERT_TRUE(preferences.synchronize());
}

inline void writeServicePreferences(const testsupport::TestServiceProcess& service) {
    writeServicePreferences(service_testing::settingsFor(service));
}

// A real volume: a small memory file system mounted at a folder, with the hidden database
// folder, unmounted with the object unless that happened already. Mounting needs privileges a
// test does not always have.
class MemoryVolume {
  public:
    explicit MemoryVolume(std::string mountPoint, int megabytes = 4)
        : mountPoint_(std::move(mountPoint)), megabytes_(megabytes) {}
    ~MemoryVolume() {
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    MemoryVolume(const MemoryVolume&) = delete;
    MemoryVolume& operator=(const MemoryVolume&) = delete;

    // False where this machine refuses the mount.
    bool mount() {
        std::filesystem::create_directories(mountPoint_);
        const std::string options = "size=" + std::to_string(megabytes_) + "m";
        mounted_ = ::mount("stovari-test", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (mounted_) std::filesystem::create_directories(mountPoint_ + "/.stovari");
        return mounted_;
    }
    const std::string& path() const { return mountPoint_; }

  private:
    std::string mountPoint_;
    int megabytes_;
    bool mounted_ = false;
};

}  // namespace agent_testing
