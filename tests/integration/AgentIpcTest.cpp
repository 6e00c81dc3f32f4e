// The installed agent program as the user's other programs meet it (see AgentBusFixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AgentBusFixture.h"
#include "AgentFixture.h"
#include "AgentProcess.h"
#include "DeviceFixture.h"
#include "LoginFixture.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "common/UTCLogger.h"
#include "connector/DaemonConnectionName.h"
#include "connector/IDaemonConnection.h"
#include "platform/ComputerName.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"
#include "platform/ipc/BusName.h"
#include "platform/ipc/Client.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

using agent_testing::entryAt;
using agent_testing::portNames;
using login_testing::kEmail;
using platform::Value;
using platform::ipc::Client;
using platform::ipc::Reply;
using testing_support::ChildProcess;
using testsupport::runMainLoopUntil;

namespace {

// The user's port names that have an owner on the bus at `address`, with the owner's process.
std::map<std::string, pid_t> ownedPortNames(const std::string& address) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::map<std::string, pid_t> owned;
    for (const auto& portName : portNames()) {
        auto busName = *platform::ipc::busNameForPortName(portName);
        bool hasOwner = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(busName)
            .storeResultsTo(hasOwner);
        if (!hasOwner) continue;
        uint32_t pid = 0;
        bus->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(busName)
            .storeResultsTo(pid);
        owned[portName] = static_cast<pid_t>(pid);
    }
    return owned;
}

class AgentIpcTest : public agent_testing::AgentBusTest {
  protected:
    // The login's news in the order heard.
    std::vector<std::string> loginNews() const {
        std::vector<std::string> news;
        for (const auto& n : notifications)
            if (n.name == kIDaemonConnectionConnectionStatusChangedNotification ||
                n.name == kIDaemonConnectionAccountInfoChangedNotification ||
                n.name == kIDaemonConnectionLoginErrorNotification)
                news.push_back(n.name);
        return news;
    }
    // The notification of that name heard first since `since`; nothing before it came.
    const Client::Notification* first(const std::string& name, size_t since = 0) const {
        for (size_t i = since; i < notifications.size(); ++i)
            if (notifications[i].name == name) return &notifications[i];
        return nullptr;
    }
    // Holds the certificate back long enough to look at the login while it is in progress.
    void slowLogin() {
        service.inject({{"operation", "cert"}, {"action", "delay"}, {"delayMs", 5000}});
    }
};

TEST_F(AgentIpcTest, AProgramLogsInEnablesAndDisablesAVolumeAndLogsOut) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    // An account of its own: agents of other tests, logged in to account-1 at services of their
    // own, see this volume too, and would take a database of account-1 on it for theirs.
    const std::string email = "ipc@stovari.test", password = "ipc-password";
    service.command({{"command", "addAccount"},
                     {"account",
                      {{"email", email},
                       {"password", password},
                       {"accountId", "account-ipc"},
                       {"firstName", "Ida"},
                       {"lastName", "Bus"},
                       {"planSizeGB", "500"}}}});
    auto agent = startAndConnect();
    EXPECT_EQ(status(), 0);
    EXPECT_TRUE(result("lastLoginEmail").isNull());

    // The login: status 1 while the service answers, 2 once the account information came.
    slowLogin();
    ASSERT_TRUE(call("loginWithEmail", {email, password}).ok());
    ASSERT_TRUE(waitFor(kIDaemonConnectionConnectionStatusChangedNotification, 1));
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(result("lastLoginEmail"), Value(email));
    EXPECT_TRUE(result("lastPassword").isNull());
    ASSERT_TRUE(waitFor(kIDaemonConnectionConnectionStatusChangedNotification, 2));
    EXPECT_EQ(status(), 2);
    EXPECT_TRUE(result("lastLoginEmail").isNull());
    ASSERT_TRUE(waitFor(kIDaemonConnectionAccountInfoChangedNotification, 2));
    EXPECT_EQ(loginNews(),
              (std::vector<std::string>{kIDaemonConnectionConnectionStatusChangedNotification,
                                        kIDaemonConnectionAccountInfoChangedNotification,
                                        kIDaemonConnectionConnectionStatusChangedNotification,
                                        kIDaemonConnectionAccountInfoChangedNotification}));
    auto account = STVAccountInfo::fromDictionary(result("accountInfo"));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email(), email);
    EXPECT_EQ(account->firstName(), "Ida");
    EXPECT_EQ(account->lastName(), "Bus");
    EXPECT_EQ(account->planSizeGB(), 500);
    EXPECT_EQ(account->clientID(), "account-ipc");
    EXPECT_TRUE(result("lastPassword").isNull());

    // Logged in, the agent lists the mounted volume, not yet backed up.
    std::shared_ptr<STVDeviceWithBackupInfo> entry;
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return (entry = entryAt(result("deviceList"), volume.path())) != nullptr; }));
    EXPECT_TRUE(entry->mounted());
    EXPECT_FALSE(entry->backupEnabled());
    const std::string localId = entry->device()->localID().value_or("");
    ASSERT_FALSE(localId.empty());

    // Enabled over the bus: registered at the service under the computer's name, with its
    // database on the volume; from then on it goes by the service's id.
    const size_t listChanges = heard(kIDaemonConnectionDeviceListChangedNotification);
    ASSERT_TRUE(call("enableBackupForDevicesWithIDs",
                     {Value::array({localId}), Value::array({}), Value(Value::Dictionary{})})
                    .ok());
    ASSERT_TRUE(runMainLoopUntil([&] {
        entry = entryAt(result("deviceList"), volume.path());
        return entry && entry->backupEnabled() &&
               entry->device()->localID().value_or("").rfind("device-", 0) == 0;
    }));
    const std::string id = *entry->device()->localID();
    const std::string clientId = clientIdAtService();
    auto atService = device_testing::serviceDevices(service, clientId);
    ASSERT_EQ(atService.size(), 1u) << atService.dump();
    EXPECT_EQ(atService[id]["name"],
              "Backup Disk on " +
                  platform::ComputerName::upperCase(platform::ComputerName::localizedName()));
    const std::string database = device_testing::databaseOn(volume.path(), "account-ipc");
    EXPECT_EQ(device_testing::sqlite3(database, "SELECT device_id FROM device"), id);
    Reply tree = call("getFolderTreeForDeviceWithUID", {id});
    ASSERT_TRUE(tree.ok()) << tree.error->name;
    ASSERT_EQ(tree.values.size(), 1u);
    EXPECT_TRUE(tree.values[0].isNull() || STVFolderTree::fromDictionary(tree.values[0]));
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return heard(kIDaemonConnectionDeviceListChangedNotification) > listChanges; }));

    // Disabled over the bus: gone at the service and from the volume, listed as not backed up.
    ASSERT_TRUE(call("enableBackupForDevicesWithIDs",
                     {Value::array({}), Value::array({id}), Value(Value::Dictionary{})})
                    .ok());
    EXPECT_TRUE(runMainLoopUntil([&] {
        return device_testing::serviceDevices(service, clientId).empty() &&
               !std::filesystem::exists(database);
    }));
    EXPECT_TRUE(runMainLoopUntil([&] {
        entry = entryAt(result("deviceList"), volume.path());
        return entry && !entry->backupEnabled();
    }));

    const size_t statusChanges = heard(kIDaemonConnectionConnectionStatusChangedNotification);
    ASSERT_TRUE(call("logout").ok());
    EXPECT_EQ(status(), 0);
    EXPECT_TRUE(waitFor(kIDaemonConnectionConnectionStatusChangedNotification, statusChanges + 1));
    EXPECT_FALSE(STVAccountInfo::fromDictionary(result("accountInfo")));
    EXPECT_EQ(stop(*agent), 0);
}

// Another local user left a database of the account on the volume: his device id, a deletion
// in its journal, writable by anybody. The agent neither takes the volume for his device nor
// touches his file, and says why in its log.
TEST_F(AgentIpcTest, AnotherUsersDatabaseOnAVolumeIsNeitherTakenNorTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user can be planted by root only";
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    const std::string database = device_testing::databaseOn(volume.path(), "account-planted");
    ASSERT_TRUE(STVDeviceDatabaseConnection::create(database, nullptr));
    device_testing::sqlite3(
        database,
        "INSERT INTO device (device_id, account_id, mount_point) VALUES ('PLANTED', "
        "'account-planted', '/elsewhere'); INSERT INTO file (file_id, device_id, is_folder, "
        "name_long, name_short, modify_date, size) VALUES ('F', 'PLANTED', 0, 'a', 'a', "
        "'2020-01-01 00:00:00.0000000', 1); INSERT INTO eventjournal (eventjournal_id, "
        "event_type, event_date, file_id, path) VALUES ('E', 'Deleted', "
        "'2020-01-01 00:00:00.0000000', 'F', '/a');");
    for (const std::string& file : {database, database + "-journal"}) {
        if (!std::filesystem::exists(file)) continue;
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        chmod(file.c_str(), 0666);
    }
    const std::string planted = readFile(database);

    auto agent = startAndConnect();
    ASSERT_NO_FATAL_FAILURE(logInToAccountOfItsOwn("account-planted"));
    auto entry = volumeEntry();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->backupEnabled());
    EXPECT_NE(entry->device()->localID(), "PLANTED");
    EXPECT_EQ(readFile(database), planted);
    struct stat facts {};
    ASSERT_EQ(lstat(database.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, 65534u);
    EXPECT_EQ(facts.st_mode & 07777, 0666u);
    EXPECT_FALSE(std::filesystem::exists(database + ".backup"));
    EXPECT_THAT(readFile(getStovariLogPath().value_or("")),
                testing::HasSubstr("[WARN] The database `" + database + "' is not used: `" +
                                   database + "' belongs to another user (uid 65534)"));
    EXPECT_EQ(stop(*agent), 0);
}

// The agent is killed while the service, slow to answer, registers the volume. Restarted and
// asked again, it takes the device that the service made: the volume never has two.
TEST_F(AgentIpcTest, ARegistrationCutShortByACrashLeavesOneDeviceForTheVolume) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    auto agent = startAndConnect();
    ASSERT_NO_FATAL_FAILURE(logInToAccountOfItsOwn("account-crash"));
    auto entry = volumeEntry();
    ASSERT_TRUE(entry);
    const std::string clientId = clientIdAtService();

    service.inject({{"operation", "setDevice"}, {"action", "delay"}, {"delayMs", 3000}});
    ASSERT_TRUE(enable(*entry->device()->localID()));
    // The injection is taken when setDevice arrives: the service holds the request now.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return service.command({{"command", "injections"}})["injections"].empty();
    }));
    agent->signal(SIGKILL);
    ASSERT_TRUE(agent->waitForExit());
    ASSERT_TRUE(runMainLoopUntil([&] { return deaths == 1; }));
    ASSERT_TRUE(testing_support::eventually(
        [&] { return device_testing::serviceDevices(service, clientId).size() == 1; }));
    const std::string made = device_testing::serviceDevices(service, clientId).begin().key();

    agent = startAgent();
    ASSERT_TRUE(runMainLoopUntil([&] { return client->connect() && status() == 2; }));
    entry = volumeEntry([](const STVDeviceWithBackupInfo& e) { return !e.backupEnabled(); });
    ASSERT_TRUE(entry);
    ASSERT_TRUE(enable(*entry->device()->localID()));
    entry = volumeEntry([](const STVDeviceWithBackupInfo& e) { return e.backupEnabled(); });
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->device()->localID(), made);
    auto atService = device_testing::serviceDevices(service, clientId);
    EXPECT_EQ(atService.size(), 1u) << atService.dump();
    EXPECT_EQ(device_testing::sqlite3(device_testing::databaseOn(volume.path(), "account-crash"),
                                      "SELECT device_id FROM device"),
              made);
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentIpcTest, AFailedLoginIsToldWithItsErrorAndEndsLoggedOut) {
    auto agent = startAndConnect();
    slowLogin();
    ASSERT_TRUE(call("loginWithEmail", {kEmail, "not the password"}).ok());
    ASSERT_TRUE(waitFor(kIDaemonConnectionConnectionStatusChangedNotification, 1));
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(result("lastLoginEmail"), Value(kEmail));
    EXPECT_TRUE(result("lastPassword").isNull());

    ASSERT_TRUE(waitFor(kIDaemonConnectionLoginErrorNotification, 1));
    EXPECT_EQ(loginNews(),
              (std::vector<std::string>{kIDaemonConnectionConnectionStatusChangedNotification,
                                        kIDaemonConnectionConnectionStatusChangedNotification,
                                        kIDaemonConnectionLoginErrorNotification}));
    const Value error(first(kIDaemonConnectionLoginErrorNotification)->userInfo);
    ASSERT_TRUE(error.find(STVError::kDomainKey) && error.find(STVError::kCodeKey))
        << error.description();
    EXPECT_EQ(STVError::fromDictionary(error).domain(), kSTVClientErrorDomain);
    EXPECT_EQ(STVError::fromDictionary(error).code(), 1);
    EXPECT_EQ(status(), 0);
    EXPECT_TRUE(result("lastPassword").isNull());
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentIpcTest, ASecondAgentOfTheUserRunsOnWithoutAName) {
    // An agent's start-up, the choice of a name included, ends with its keep-alive mark in the
    // settings: taken out before each start, the mark tells when the start-up is over.
    const std::string settings = home() + "/.local/share/Stovari/stovari-settings.plist";
    auto unmark = [&] {
        writeFile(settings, *platform::plist::toXml(Value::dictionary({{"RunAtLoad", true}})));
    };
    auto startedUp = [&] { return readFile(settings).find("KeepAlive") != std::string::npos; };
    unmark();
    auto first = startAndConnect();
    const auto name = client->connectedName();
    ASSERT_TRUE(name);
    ASSERT_TRUE(testing_support::eventually(startedUp));

    unmark();
    // Started in a later second, the second agent's own seed names a free port name: only its
    // look at all 30 names keeps it off the bus.
    ASSERT_TRUE(testing_support::eventually([&] {
        return daemonConnectionNameAndSeed(platform::paths::currentUserName(),
                                           daemonConnectionNameSeed()) != *name;
    }));
    auto second = startAgent();
    ASSERT_TRUE(testing_support::eventually(startedUp));
    const std::string log = readFile(getStovariLogPath().value_or(""));
    EXPECT_NE(log.find("[" + std::to_string(second->pid()) + ":"), std::string::npos) << log;
    EXPECT_EQ(result("distributedNotificationObject"), Value(*name + ".notification"));
    EXPECT_EQ(ownedPortNames(bus.address()), (std::map<std::string, pid_t>{{*name, first->pid()}}));
    EXPECT_FALSE(second->hasExited());

    EXPECT_EQ(stop(*second), 0);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(stop(*first), 0);
}

TEST_F(AgentIpcTest, AProgramFindsTheAgentAgainAfterARestart) {
    auto agent = startAndConnect();
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(stop(*agent), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return deaths == 1; }));
    EXPECT_FALSE(client->connectedName());
    EXPECT_EQ(call("connectionStatus").error->name, Reply::kDisconnected);

    appeared.clear();
    const size_t before = notifications.size();
    agent = startAgent();
    ASSERT_TRUE(runMainLoopUntil([&] { return !appeared.empty(); }));
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(client->connectedName(), appeared.front());
    EXPECT_EQ(status(), 0);
    // Announced a little after the start, so that programs find the agent ready.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return first(kIDaemonConnectionBecomeAvailableNotification, before) != nullptr; }));
    const auto* available = first(kIDaemonConnectionBecomeAvailableNotification, before);
    EXPECT_EQ(available->portName, appeared.front());
    EXPECT_EQ(available->object, appeared.front() + ".notification");
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentIpcTest, ArgumentsOfTheWrongKindAreRefusedAndTheAgentServesOn) {
    const struct Case {
        const char* member;
        const char* signature;
        std::vector<Value> arguments;
    } cases[] = {
        {"loginWithEmail", "i", {7}},
        {"loginWithEmail", "s", {kEmail}},
        {"connectionStatus", "s", {"unasked"}},
        {"sendLog", "sii", {"line", 1, 1}},
        {"getFolderTreeForDeviceWithUID", "v", {"device-1"}},
        {"updateBandwidthOptions", "v", {"fast"}},
        {"updateBandwidthOptions", "v", {Value::array({Value::dictionary({})})}},
        {"enableBackupForDevicesWithIDs",
         "aiasa{sv}",
         {Value::array({1}), Value::array({}), Value(Value::Dictionary{})}},
        {"enableBackupForDevicesWithIDs",
         "asasa{sv}",
         {Value::array({}), Value::array({}), Value::dictionary({{"device-1", "a tree"}})}},
    };
    auto agent = startAndConnect();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " with " + c.signature);
        Reply reply = client->call(c.member, c.signature, c.arguments);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error->name, Reply::kInvalidArgs) << reply.error->message;
        EXPECT_EQ(status(), 0);
    }
    EXPECT_EQ(stop(*agent), 0);
}

}  // namespace
