#pragma once

// The installed agent program as the user's other programs meet it: over a session bus of the
// test's own, through the programs' own client, against the local test service.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "AgentProcess.h"
#include "TestEnvironment.h"
#include "connector/DaemonConnectionName.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVDeviceWithBackupInfo.h"
#include "platform/SystemPaths.h"
#include "platform/Value.h"
#include "platform/ipc/Client.h"
#include "support/PrivateSessionBus.h"
#include "support/TestServiceProcess.h"
#include "support/Waiting.h"

namespace agent_testing {

using platform::Value;
using platform::ipc::Client;
using platform::ipc::Reply;
using testing_support::ChildProcess;
using testsupport::runMainLoopUntil;

inline std::vector<std::string> portNames() {
    std::vector<std::string> names;
    for (unsigned seed = 0; seed < daemonConnectionNameMaximalSeed(); ++seed)
        names.push_back(*daemonConnectionNameAndSeed(platform::paths::currentUserName(), seed));
    return names;
}

// The volume's entry of the agent's device list, decoded; nothing while it is not listed.
inline std::shared_ptr<STVDeviceWithBackupInfo> entryAt(const Value& list,
                                                        const std::string& mountPoint) {
    for (const auto& item : list.asArray() ? *list.asArray() : Value::Array{})
        if (auto entry = STVDeviceWithBackupInfo::fromDictionary(item);
            entry && entry->device()->lastKnownMountPoint() == mountPoint)
            return entry;
    return nullptr;
}

class AgentBusTest : public testing_support::SandboxTest {
  protected:
    // The test's volume is a memory file system of this size.
    explicit AgentBusTest(int volumeMegabytes = 4)
        : volume(home() + "/Backup Disk", volumeMegabytes) {}

    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        ASSERT_FALSE(bus.address().empty());
        testing_support::installInto(root());
        ASSERT_NO_FATAL_FAILURE(agent_testing::writeServicePreferences(service));
        // Agents started from here meet this test's programs only.
        environment().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        client = Client::create(
            portNames(),
            {[this](const Client::Notification& n) { notifications.push_back(n); },
             [this] { ++deaths; }, [this](const std::string& name) { appeared.push_back(name); }},
            bus.address());
        ASSERT_TRUE(client);
    }

    // `inChild` runs in the agent's process before the program starts.
    std::unique_ptr<ChildProcess> startAgent(const std::function<void()>& inChild = {}) {
        return std::make_unique<ChildProcess>(root() + "/usr/lib/stovari/StovariAgent", false,
                                              inChild);
    }
    std::unique_ptr<ChildProcess> startAndConnect(const std::function<void()>& inChild = {}) {
        auto agent = startAgent(inChild);
        EXPECT_TRUE(runMainLoopUntil([&] { return client->connect(); }));
        return agent;
    }
    static std::optional<int> stop(ChildProcess& agent) {
        agent.signal(SIGTERM);
        return agent.waitForExit();
    }

    Reply call(const std::string& member, const std::vector<Value>& arguments = {}) {
        return client->call(member, std::string(daemonConnectionMember(member)->in), arguments);
    }
    // The one result of a call that must succeed.
    Value result(const std::string& member, const std::vector<Value>& arguments = {}) {
        Reply reply = call(member, arguments);
        EXPECT_TRUE(reply.ok()) << member << ": " << reply.error->name;
        EXPECT_EQ(reply.values.size(), 1u) << member;
        return reply.ok() && reply.values.size() == 1 ? reply.values[0] : Value();
    }
    int64_t status() { return result("connectionStatus").asInteger().value_or(-1); }

    size_t heard(const std::string& name) const {
        return std::count_if(notifications.begin(), notifications.end(),
                             [&](const Client::Notification& n) { return n.name == name; });
    }
    bool waitFor(const std::string& name, size_t count) {
        return runMainLoopUntil([&] { return heard(name) >= count; });
    }
    // An account of its own, logged in: agents of other tests, logged in to other accounts at
    // services of their own, see the test's volume too.
    void logInToAccountOfItsOwn(const std::string& accountId) {
        const std::string email = accountId + "@stovari.test";
        service.command({{"command", "addAccount"},
                         {"account",
                          {{"email", email},
                           {"password", "password"},
                           {"accountId", accountId},
                           {"firstName", "Ida"},
                           {"lastName", "Bus"},
                           {"planSizeGB", "500"}}}});
        ASSERT_TRUE(call("loginWithEmail", {email, "password"}).ok());
        ASSERT_TRUE(runMainLoopUntil([&] { return status() == 2; }));
    }
    // The volume's entry of the device list once it is listed and `condition` holds for it.
    std::shared_ptr<STVDeviceWithBackupInfo> volumeEntry(
        const std::function<bool(const STVDeviceWithBackupInfo&)>& condition =
            [](const STVDeviceWithBackupInfo&) { return true; }) {
        std::shared_ptr<STVDeviceWithBackupInfo> entry;
        runMainLoopUntil([&] {
            entry = entryAt(result("deviceList"), volume.path());
            return entry && condition(*entry);
        });
        return entry && condition(*entry) ? entry : nullptr;
    }
    bool enable(const std::string& localId) {
        return call("enableBackupForDevicesWithIDs",
                    {Value::array({localId}), Value::array({}), Value(Value::Dictionary{})})
            .ok();
    }

    // The id of the client that the agent's login made, as the service saw its requests.
    std::string clientIdAtService() {
        for (const auto& entry : service.requests())
            if (!entry.value("clientId", "").empty()) return entry.value("clientId", "");
        return "";
    }

    testsupport::TestServiceProcess service;
    testsupport::PrivateSessionBus bus;
    MemoryVolume volume;
    std::vector<Client::Notification> notifications;
    int deaths = 0;
    std::vector<std::string> appeared;
    std::unique_ptr<Client> client;
};

}  // namespace agent_testing
