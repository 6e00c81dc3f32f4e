// The agent's IPC server in this process, on a bus of the test's own, with the real client and
// device managers against the local test service; a program's client calls it over the bus.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>

#include "LoginFixture.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/device/STVDeviceManager.h"
#include "agent/ipc/IDeviceConnection.h"
#include "agent/ipc/IUserConnection.h"
#include "agent/ipc/STVDaemonConnection.h"
#include "connector/DaemonConnectionName.h"
#include "connector/STVFolderTree.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "platform/ipc/Client.h"
#include "platform/ipc/Server.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

using namespace login_testing;
using platform::Value;
using platform::ipc::Reply;
using service_testing::runUntil;

namespace {

const std::string kUser = "alice";

std::vector<std::string> portNames(const std::string& user) {
    std::vector<std::string> names;
    for (unsigned seed = 0; seed < daemonConnectionNameMaximalSeed(); ++seed)
        names.push_back(*daemonConnectionNameAndSeed(user, seed));
    return names;
}

Value orNullText(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// The moment whose seed is `seed`.
std::chrono::system_clock::time_point momentOfSeed(unsigned seed) {
    // 2001-01-01 00:00:00 UTC.
    std::chrono::system_clock::time_point reference{std::chrono::seconds(978307200)};
    return reference + std::chrono::seconds(30 * 1000 + seed);
}

class DaemonConnectionTest : public LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        ASSERT_FALSE(bus.address().empty());
        STVClientManager::Environment environment;
        environment.idleReader = [] { return std::optional<std::uint64_t>(0); };
        clientManager = std::make_shared<STVClientManager>(std::move(environment));
        deviceManager = std::make_shared<STVDeviceManager>();
        STVBandwidthLimiter::sharedBandwidthLimiter().setBandwidthMultiplier(0);
    }
    void TearDown() override {
        client.reset();
        server.reset();
        deviceManager.reset();
        clientManager.reset();
        LoginTest::TearDown();
    }

    // A server on a clock of its own, in virtual time, that stands at the moment of `seed`.
    std::shared_ptr<STVDaemonConnection> startServer(unsigned seed = 7) {
        clock = std::make_shared<platform::ManualScheduler>(momentOfSeed(seed));
        return STVDaemonConnection::create(clientManager, deviceManager,
                                           {bus.address(), kUser, clock});
    }
    void startServerAndConnect() {
        server = startServer();
        ASSERT_TRUE(server);
        platform::ipc::Client::Listener listener;
        listener.notification = [this](const platform::ipc::Client::Notification& n) {
            std::lock_guard lock(signalsLock_);
            signals_.push_back(n);
        };
        client = platform::ipc::Client::create(portNames(kUser), listener, bus.address());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->connect());
    }

    // Calls over the bus from a thread of its own while this thread runs the main loop, which
    // the server's calls may need.
    Reply call(const std::string& member, const std::vector<Value>& arguments = {},
               std::string inSignature = "?") {
        if (inSignature == "?") inSignature = std::string(daemonConnectionMember(member)->in);
        auto pending = std::async(std::launch::async,
                                  [&] { return client->call(member, inSignature, arguments); });
        EXPECT_TRUE(runUntil([&] {
            return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) << member;
        return pending.get();
    }
    // The single result of a call that must succeed.
    Value result(const std::string& member, const std::vector<Value>& arguments = {}) {
        Reply reply = call(member, arguments);
        EXPECT_TRUE(reply.ok()) << member << ": " << (reply.error ? reply.error->message : "");
        return reply.values.empty() ? Value() : reply.values[0];
    }

    // In order, leaving out the announcements that come on their own time: the server's
    // availability and the network's reachability.
    std::vector<std::string> signalNames() {
        std::lock_guard lock(signalsLock_);
        std::vector<std::string> names;
        for (const auto& n : signals_)
            if (n.name != kIDaemonConnectionBecomeAvailableNotification &&
                n.name != kIDaemonConnectionServerReachabilityChanged)
                names.push_back(n.name);
        return names;
    }
    std::vector<platform::ipc::Client::Notification> signalsNamed(const std::string& name) {
        std::lock_guard lock(signalsLock_);
        std::vector<platform::ipc::Client::Notification> found;
        for (const auto& n : signals_)
            if (n.name == name) found.push_back(n);
        return found;
    }
    bool received(const std::string& name) { return !signalsNamed(name).empty(); }
    void forgetSignals() {
        std::lock_guard lock(signalsLock_);
        signals_.clear();
    }

    testsupport::PrivateSessionBus bus;
    std::shared_ptr<STVClientManager> clientManager;
    std::shared_ptr<STVDeviceManager> deviceManager;
    std::shared_ptr<STVDaemonConnection> server;
    std::shared_ptr<platform::ManualScheduler> clock;
    std::unique_ptr<platform::ipc::Client> client;

  private:
    std::mutex signalsLock_;
    std::vector<platform::ipc::Client::Notification> signals_;
};

TEST_F(DaemonConnectionTest, ALoginOverTheBusAndEveryMethodsAnswer) {
    startServerAndConnect();
    const std::string portName = "com.Stovari.client.connection.alice.7";
    EXPECT_EQ(client->connectedName(), portName);

    // Logged out: the answers as the managers give them, decoded on the caller's side.
    struct Case {
        const char* member;
        std::vector<Value> arguments;
        Value expected;
    };
    const std::vector<Case> loggedOut{
        {"distributedNotificationObject", {}, Value(portName + ".notification")},
        {"clientVersion", {}, Value(STVNetworkTool::versionForDisplaying())},
        {"connectionStatus", {}, Value(0)},
        {"lastLoginEmail", {}, Value()},
        {"lastPassword", {}, Value()},
        {"udidWithLocation", {Value("home")}, Value()},
        {"deviceList", {}, Value(Value::Array{})},
        {"accountInfo", {}, Value()},
        {"commonInfo", {}, Value()},
        {"bandwidthOptions", {}, Value()},
        {"currentBandwidth", {}, Value(0)},
        {"getFolderTreeForDeviceWithUID", {Value("no-such-device")}, Value()},
        {"isConfigurationUnavailableForDeviceWithID", {Value("no-such-device")}, Value(false)},
        {"previousConfiguringStatus", {}, Value(0)},
    };
    for (const auto& c : loggedOut)
        EXPECT_EQ(result(c.member, c.arguments), c.expected) << c.member;
    // Reachability may change at any moment; it is the monitor's answer of the moment.
    EXPECT_TRUE(result("isServerReachable").isBool());
    Reply configuring = call("deviceConfiguringStatusAndIDOfCurrentDevice");
    ASSERT_TRUE(configuring.ok());
    ASSERT_EQ(configuring.values.size(), 4u);
    EXPECT_EQ(configuring.values[0].asUnsigned(),
              deviceManager->deviceConfiguringStatusAndIDOfCurrentDevice());
    EXPECT_TRUE(configuring.values[1].isNull());
    for (const char* member :
         {"signUpWithFirstName", "userNotifiedAboutWaitingOfAction", "retryUserAction",
          "cancelUserAction", "setPreviousConfiguringStatusToConfigured"}) {
        std::vector<Value> arguments(daemonConnectionMember(member)->in.size(), Value("x"));
        Reply reply = call(member, arguments);
        EXPECT_TRUE(reply.ok() && reply.values.empty()) << member;
    }

    // The login: the e-mail is kept while it runs, never the password, and the notifications
    // come in order. The service holds its answer, so that the login still runs when asked.
    service.inject({{"operation", "cert"}, {"action", "delay"}, {"delayMs", 5000}});
    EXPECT_TRUE(call("loginWithEmail", {Value(kEmail), Value(kPassword)}).ok());
    EXPECT_EQ(result("lastLoginEmail"), Value(kEmail));
    ASSERT_TRUE(runUntil([&] {
        return signalsNamed(kIDaemonConnectionConnectionStatusChangedNotification).size() == 2 &&
               signalNames().back() == kIDaemonConnectionAccountInfoChangedNotification;
    }));
    // Logging in, the new client's empty account, logged in, its account read.
    std::vector<std::string> loginSignals;
    for (const auto& name : signalNames())
        if (name == kIDaemonConnectionConnectionStatusChangedNotification ||
            name == kIDaemonConnectionAccountInfoChangedNotification ||
            name == kIDaemonConnectionLoginErrorNotification)
            loginSignals.push_back(name);
    EXPECT_EQ(loginSignals,
              (std::vector<std::string>{kIDaemonConnectionConnectionStatusChangedNotification,
                                        kIDaemonConnectionAccountInfoChangedNotification,
                                        kIDaemonConnectionConnectionStatusChangedNotification,
                                        kIDaemonConnectionAccountInfoChangedNotification}));
    for (const auto& n : signalsNamed(kIDaemonConnectionConnectionStatusChangedNotification)) {
        EXPECT_EQ(n.object, portName + ".notification");
        EXPECT_TRUE(n.userInfo.empty());
    }
    EXPECT_EQ(result("connectionStatus"), Value(2));
    EXPECT_EQ(result("lastLoginEmail"), Value());
    EXPECT_EQ(result("lastPassword"), Value());

    auto account = STVAccountInfo::fromDictionary(result("accountInfo"));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->dictionaryRepresentation(),
              clientManager->currentAccountInfo()->dictionaryRepresentation());

    // Bandwidth options: read, changed (announced), read back; none changes nothing.
    auto options = STVBandwidthOptions::fromDictionary(result("bandwidthOptions"));
    ASSERT_TRUE(options);
    STVBandwidthOptions changed(30, 80, 600, !options->turnSleepModeOff());
    forgetSignals();
    EXPECT_TRUE(call("updateBandwidthOptions", {changed.dictionaryRepresentation()}).ok());
    EXPECT_EQ(result("bandwidthOptions"), changed.dictionaryRepresentation());
    EXPECT_TRUE(call("updateBandwidthOptions", {Value()}).ok());
    EXPECT_EQ(result("bandwidthOptions"), changed.dictionaryRepresentation());
    // A dictionary that lacks an option is refused whole; nothing is set to 0.
    Value partial = changed.dictionaryRepresentation();
    partial.remove(STVBandwidthOptions::kTurnSleepModeOff);
    Reply refusal = call("updateBandwidthOptions", {partial});
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error->name, Reply::kInvalidArgs);
    EXPECT_EQ(result("bandwidthOptions"), changed.dictionaryRepresentation());
    ASSERT_TRUE(
        runUntil([&] { return received(kIDaemonConnectionBandwidthOptionsChangedNotification); }));
    EXPECT_EQ(signalsNamed(kIDaemonConnectionBandwidthOptionsChangedNotification).size(), 1u);

    // An automatic-login id fetched for a location arrives with its notification.
    EXPECT_TRUE(call("updateUDIDWithLocation", {Value("home")}).ok());
    ASSERT_TRUE(
        runUntil([&] { return received(kIDaemonConnectionAutoLoginUDIDChangedNotification); }));
    EXPECT_EQ(signalsNamed(kIDaemonConnectionAutoLoginUDIDChangedNotification)[0].userInfo,
              (Value::Dictionary{{"kLocation", Value("home")}}));
    EXPECT_EQ(result("udidWithLocation", {Value("home")}),
              orNullText(clientManager->udidWithLocation("home")));

    // A log line from another program lands in the agent's log, at its level.
    std::string log = testing_support::capturedLog([&] {
        EXPECT_TRUE(
            call("sendLog", {Value("a line from the settings window"), Value(2), Value(false)})
                .ok());
    });
    EXPECT_NE(log.find("[INFO] a line from the settings window"), std::string::npos) << log;

    forgetSignals();
    EXPECT_TRUE(call("logout").ok());
    EXPECT_EQ(result("connectionStatus"), Value(0));
    ASSERT_TRUE(
        runUntil([&] { return received(kIDaemonConnectionConnectionStatusChangedNotification); }));
}

TEST_F(DaemonConnectionTest, ARefusedLoginIsAnnouncedWithItsError) {
    startServerAndConnect();
    EXPECT_TRUE(call("loginWithEmail", {Value(kEmail), Value("wrong password")}).ok());
    ASSERT_TRUE(runUntil([&] { return received(kIDaemonConnectionLoginErrorNotification); }));
    auto errors = signalsNamed(kIDaemonConnectionLoginErrorNotification);
    ASSERT_EQ(errors.size(), 1u);
    STVError error = STVError::fromDictionary(Value(errors[0].userInfo));
    EXPECT_NE(error.code(), 0);
    EXPECT_TRUE(error.domain());
    EXPECT_EQ(clientManager->status(), STVClientManager::kLoginError);
    // A failed login reads as logged out; the e-mail stays for the login form.
    EXPECT_EQ(result("connectionStatus"), Value(0));
    EXPECT_EQ(result("lastLoginEmail"), Value(kEmail));
    EXPECT_EQ(result("lastPassword"), Value());
    EXPECT_EQ(signalNames().front(), kIDaemonConnectionConnectionStatusChangedNotification);
}

// The adapters' notifications become signals; what is not the adapters' own, or carries no
// error where one is needed, goes nowhere.
TEST_F(DaemonConnectionTest, AdapterNotificationsBecomeSignals) {
    startServerAndConnect();
    const void* user = server->userConnection();
    const void* device = server->deviceConnection();
    const Value error = STVError("STVErrorDomain", 4, std::nullopt).dictionary();
    const Value message = Value::dictionary({{"title", Value("Hello")}});
    struct Case {
        const char* posted;
        const void* object;
        Value userInfo;
        const char* expected;  // nullptr: nothing goes out
        Value::Dictionary expectedUserInfo;
    };
    const std::vector<Case> cases{
        {IUserConnection::kIUserConnectionLoginErrorNotification, user,
         Value::dictionary({{IUserConnection::kIUserConnectionLoginErrorKey, error}}),
         kIDaemonConnectionLoginErrorNotification, *error.asDictionary()},
        {IUserConnection::kIUserConnectionLoginErrorNotification,
         user,
         Value::dictionary({{IUserConnection::kIUserConnectionLoginErrorKey, Value("no error")}}),
         kIDaemonConnectionLoginErrorNotification,
         {}},
        {IUserConnection::kIUserConnectionLoginErrorNotification,
         user,
         Value(),
         kIDaemonConnectionLoginErrorNotification,
         {}},
        {IUserConnection::kIUserConnectionNewMessageReceived, user, message,
         kIDaemonConnectionNewMessageReceivedNotification, *message.asDictionary()},
        {IUserConnection::kIUserConnectionAccountInfoChangedNotification,
         device,
         Value(),
         nullptr,
         {}},
        {IDeviceConnection::kIDeviceConectionDeviceErrorNotification, device,
         Value::dictionary(
             {{IDeviceConnection::kIDeviceConectionDeviceErrorNotificationErrorKey, error}}),
         kIDaemonConnectionDeviceErrorNotification, *error.asDictionary()},
        {IDeviceConnection::kIDeviceConectionDeviceErrorNotification, device, Value(), nullptr, {}},
        {IDeviceConnection::kIDeviceConectionDeviceListChangedNotification,
         device,
         Value(),
         kIDaemonConnectionDeviceListChangedNotification,
         {}},
        {IDeviceConnection::kIDeviceConectionDeviceListChangedNotification,
         clientManager.get(),
         Value(),
         nullptr,
         {}},
        {IDeviceConnection::kIDeviceConectionDeviceConfigurationStatusChangedNotification,
         device,
         Value(),
         kIDaemonConnectionDeviceConfigurationStatusChangedNotification,
         {}},
        {IDeviceConnection::kIDeviceConectionDevicePreviousConfiguringStatusChangedNotification,
         device,
         Value(),
         kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification,
         {}},
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const auto& c : cases) {
        forgetSignals();
        center.post(c.posted, c.object,
                    c.userInfo.isNull() ? nullptr : std::make_shared<Value>(c.userInfo));
        // The reachability notice follows on the same path: once it is here, so is the other.
        server->reachabilityStatusDidChanged(STVReachability::sharedInstance());
        ASSERT_TRUE(runUntil([&] {
            return received(kIDaemonConnectionServerReachabilityChanged) &&
                   (!c.expected || received(c.expected));
        })) << c.posted;
        auto names = signalNames();
        if (!c.expected) {
            EXPECT_TRUE(names.empty()) << c.posted;
            continue;
        }
        ASSERT_EQ(names, std::vector<std::string>{c.expected}) << c.posted;
        EXPECT_EQ(signalsNamed(c.expected)[0].userInfo, c.expectedUserInfo) << c.posted;
    }

    // The backup-event feed's batches go out as they are.
    forgetSignals();
    Value batch = Value::dictionary(
        {{kIDaemonConnectionSTVEventNotificationPathsKey, Value::array({Value("/media/a/b")})},
         {kIDaemonConnectionSTVEventNotificationEventsKey, Value::array({Value("Removed")})}});
    server->postSTVEventNotificationWithObject(batch);
    ASSERT_TRUE(runUntil([&] { return received(kIDaemonConnectionSTVEventNotification); }));
    EXPECT_EQ(signalsNamed(kIDaemonConnectionSTVEventNotification)[0].userInfo,
              *batch.asDictionary());
}

TEST_F(DaemonConnectionTest, CurrentBandwidthIsTheFloorOfThePercentage) {
    startServerAndConnect();
    struct Case {
        double multiplier;
        int32_t percent;
    };
    for (const Case& c : {Case{0.4, 40}, Case{0.29, 28}, Case{0.57, 56}, Case{0.58, 57},
                          Case{1.0, 100}, Case{0.0, 0}}) {
        STVBandwidthLimiter::sharedBandwidthLimiter().setBandwidthMultiplier(c.multiplier);
        EXPECT_EQ(result("currentBandwidth"), Value(c.percent)) << c.multiplier;
    }
}

TEST_F(DaemonConnectionTest, CallsMadeBeforeTheStoredLoginIsRestoredWaitForIt) {
    manager = makeManager();
    login();
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
    manager.reset();

    STVClientManager::Environment environment;
    environment.idleReader = [] { return std::optional<std::uint64_t>(0); };
    environment.restoreLater = true;
    clientManager = std::make_shared<STVClientManager>(std::move(environment));
    EXPECT_EQ(clientManager->status(), STVClientManager::kLoggedOut);
    server = STVDaemonConnection::create(
        clientManager, deviceManager,
        {bus.address(), kUser, std::make_shared<platform::ManualScheduler>(momentOfSeed(7)),
         /*holdCalls=*/true});
    ASSERT_TRUE(server);
    client = platform::ipc::Client::create(portNames(kUser), {}, bus.address());
    ASSERT_TRUE(client && client->connect());

    auto pending =
        std::async(std::launch::async, [&] { return client->call("connectionStatus", "", {}); });
    // Held: an answer now would say "logged out".
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    clientManager->restoreStoredLogin();
    server->answerCalls();
    Reply reply = pending.get();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.values, std::vector<Value>{Value(2)});
}

TEST_F(DaemonConnectionTest, ArgumentsOfTheWrongKindAreRefusedAndServingGoesOn) {
    startServerAndConnect();
    struct Case {
        const char* member;
        const char* signature;
        std::vector<Value> arguments;
    };
    const std::vector<Case> cases{
        {"loginWithEmail", "i", {Value(5)}},
        {"loginWithEmail", "ss", {}},
        {"updateBandwidthOptions", "v", {Value("fast")}},
        {"sendLog", "sib", {Value("line"), Value(6), Value(false)}},
        {"sendLog", "sib", {Value("line"), Value(-1), Value(false)}},
        {"enableBackupForDevicesWithIDs",
         "asasa{sv}",
         {Value(Value::Array{}), Value(Value::Array{}),
          Value::dictionary({{"some-device", Value(3)}})}},
        {"getFolderTreeForDeviceWithUID", "x", {Value(1)}},
    };
    for (const auto& c : cases) {
        Reply reply = call(c.member, c.arguments, c.signature);
        ASSERT_FALSE(reply.ok()) << c.member;
        EXPECT_EQ(reply.error->name, Reply::kInvalidArgs) << c.member;
        EXPECT_EQ(result("connectionStatus"), Value(0)) << "after " << c.member;
    }
    EXPECT_EQ(clientManager->status(), STVClientManager::kLoggedOut);
}

TEST_F(DaemonConnectionTest, AnEnablingReachesTheMainThreadWithItsFoldersInOneTurn) {
    // Between two turns the main thread may finish a volume's registration, which gives the
    // volume the service's id: folders handed over in a later turn would name a volume that is
    // no longer there, and the selection would be lost.
    startServerAndConnect();
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath("/media/disk");
    tree->setType(2);
    auto& main = platform::RunLoop::main();
    const size_t before = main.pendingPerforms();
    // Called while this thread does not run the main loop: the agent only hands the work over.
    Reply reply = client->call("enableBackupForDevicesWithIDs", "asasa{sv}",
                               {Value::array({"disk"}), Value::array({"other"}),
                                Value::dictionary({{"disk", tree->dictionaryRepresentation()}})});
    ASSERT_TRUE(reply.ok()) << reply.error->name;
    EXPECT_EQ(main.pendingPerforms(), before + 1);
}

TEST_F(DaemonConnectionTest, TheSeedComesFromTheClockAndATakenNameKeepsTheServerFromStarting) {
    // 1,000,000,007 whole seconds after 2001-01-01 is seed 17.
    std::chrono::system_clock::time_point reference{std::chrono::seconds(978307200)};
    auto moment = reference + std::chrono::seconds(1000000007);
    server = STVDaemonConnection::create(
        clientManager, deviceManager,
        {bus.address(), kUser, std::make_shared<platform::ManualScheduler>(moment)});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->distributedNotificationObject(),
              "com.Stovari.client.connection.alice.17.notification");

    // A second server of the same user finds that name taken.
    EXPECT_FALSE(startServer(3));
    server->stopServer();
    EXPECT_EQ(server->distributedNotificationObject(), "");
    server.reset();

    // Any one of the 30 names held by some other program is enough to stay away.
    auto squatter = platform::ipc::Server::create({}, bus.address());
    ASSERT_TRUE(squatter);
    ASSERT_TRUE(squatter->registerName(*daemonConnectionNameAndSeed(kUser, 0)));
    EXPECT_FALSE(startServer(5));
    squatter->stop();
    EXPECT_TRUE(startServer(5));
}

TEST_F(DaemonConnectionTest, TheServerAnnouncesItselfTwoSecondsAfterItStartedUnlessStopped) {
    server = startServer();
    ASSERT_TRUE(server);
    server->stopServer();
    EXPECT_TRUE(clock->pending().empty());
    server.reset();

    startServerAndConnect();
    clock->advance(std::chrono::milliseconds(1999));
    result("connectionStatus");  // a round trip after anything posted before it
    EXPECT_FALSE(received(kIDaemonConnectionBecomeAvailableNotification));
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntil([&] { return received(kIDaemonConnectionBecomeAvailableNotification); }));
    EXPECT_EQ(signalsNamed(kIDaemonConnectionBecomeAvailableNotification)[0].object,
              server->distributedNotificationObject());
}

// A call may wait for the main thread (a logout does) just when the main thread stops the
// server: the stop must not wait for the call forever.
TEST_F(DaemonConnectionTest, StoppingWhileALogoutWaitsForTheMainThreadFinishesBoth) {
    server = startServer();
    ASSERT_TRUE(server);
    auto& main = platform::RunLoop::main();
    // The caller's client belongs to a thread of its own, so that nothing it hears is queued
    // for the main thread; it calls once the main thread has nothing else queued.
    std::promise<bool> connected;
    std::promise<void> go;
    auto pending = std::async(std::launch::async, [&] {
        auto caller = platform::ipc::Client::create(portNames(kUser), {}, bus.address());
        bool ready = caller && caller->connect();
        connected.set_value(ready);
        if (!ready) return Reply::failure(Reply::kDisconnected, "No agent.");
        go.get_future().wait();
        return caller->call("logout", "");
    });
    ASSERT_TRUE(connected.get_future().get());
    EXPECT_TRUE(runUntil([&] { return main.pendingPerforms() == 0; }));
    go.set_value();
    // The logout is queued for the main thread, which does not run its loop meanwhile. Other
    // work may be queued there too (a reachability check's answer): the logout is the one
    // whose caller waits for it.
    ASSERT_TRUE(testsupport::eventually([&] { return main.pendingWaitedPerforms() > 0; }));
    server->stopServer();
    ASSERT_EQ(pending.wait_for(testsupport::kHangLimit), std::future_status::ready);
    Reply reply = pending.get();
    EXPECT_TRUE(reply.ok()) << reply.error->name << ": " << reply.error->message;
    // Stopped: the name is free and nothing is announced any more.
    auto probe = platform::ipc::Server::create({}, bus.address());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->hasOwner("com.Stovari.client.connection.alice.7"), false);
}

}  // namespace
