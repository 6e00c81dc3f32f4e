// The login state against the local test service over HTTPS: log in, restore at the next
// start, lose the login when the service refuses the certificate, log out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "LoginFixture.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVModifiedURLCache.h"
#include "common/STVLogger.h"
#include "platform/ManualScheduler.h"
#include "platform/SystemPaths.h"

using namespace login_testing;
using service_testing::runUntil;
using Events = std::vector<std::string>;

namespace {

// Follows a first login from end to end. The manager, the keychain, the preferences file, the
// service's request log and the stored record must all name the same client id.
TEST_F(LoginTest, ALoginStoresTheIdentityTheRecordAndThePreferences) {
    manager = makeManager();
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedOut);
    login();
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
    // The status of the new login is told once the account information has come.
    EXPECT_EQ(events, (Events{"status 1", "account", "status 2", "account"}));

    auto client = manager->currentClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->accountId(), "account-1");
    EXPECT_EQ(client->clientName(), platform::paths::currentUserName());
    EXPECT_EQ(identitiesOnDisk(), std::vector<std::string>{client->clientId()});
    EXPECT_EQ(loggedInOnDisk(), "Yes");
    EXPECT_FALSE(manager->lastError());
    auto info = manager->currentAccountInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->lastName(), "User");
    EXPECT_EQ(info->clientID(), "account-1");
    EXPECT_EQ(STVBandwidthLimiter::sharedBandwidthLimiter().planSizeGB(), 250.0);
    EXPECT_TRUE(manager->bandwidthOptionsManager());
    // Exactly two requests, in this order. The one for the certificate has no client id, since the
    // id comes into being with its answer; the one for the account already carries it.
    EXPECT_EQ(operationsSeen(), (Events{"cert:", "getAccountInfo:" + client->clientId()}));
    // Both replies went to the request service's small cache, each under a request of its own.
    auto cache =
        std::dynamic_pointer_cast<STVModifiedURLCache>(platform::UrlCache::sharedURLCache());
    // The cast gives null if some other kind of cache is installed as the shared one.
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->memoryCapacity(), 100000u);
    EXPECT_EQ(cache->counter(), 2u);

    // The record restores the same client, as another program would find it.
    STVClientRepositoryKeyChainImpl records;
    auto stored = records.restoreClientWithName(client->clientName());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->clientId(), client->clientId());
    EXPECT_EQ(stored->accountId(), "account-1");
}

TEST_F(LoginTest, AtTheNextStartTheLoginIsRestoredWithoutThePassword) {
    manager = makeManager();
    login();
    const std::string clientId = manager->currentClient()->clientId();
    // Destroying the manager without a logout stands for the end of the program: the stored login
    // stays. The events are cleared so that what is recorded below comes from the second manager.
    manager.reset();
    events.clear();

    manager = makeManager();
    // Restoring is done by the time the constructor returns, so the status is checked without
    // waiting, unlike after a login.
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedIn);
    ASSERT_TRUE(manager->currentClient());
    EXPECT_EQ(manager->currentClient()->clientId(), clientId);
    EXPECT_TRUE(manager->bandwidthOptionsManager());
    EXPECT_TRUE(STVService::defaultService().enabled());
    // The restored client answers the service's question for its certificate.
    ASSERT_TRUE(runUntil([&] { return recorded("account"); }));
    // A restored login announces the account but no change of status.
    EXPECT_EQ(events, Events{"account"});
    auto operations = operationsSeen();
    EXPECT_EQ(operations.back(), "getAccountInfo:" + clientId);
    // Still the one certificate request of the first login: the restore did not ask for another,
    // which would have needed the password.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "cert:"), 1);

    // Its errors are reported to the service, until the logout.
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "dev-1", "disk is on fire", false);
    // Asks the service again at each call, so that runUntil can poll it until the report has
    // arrived.
    auto reports = [&] {
        return service.command({{"command", "state"}, {"clientId", clientId}})["logReports"];
    };
    ASSERT_TRUE(runUntil([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports()[0]["type"], "ERROR");
    EXPECT_EQ(reports()[0]["deviceId"], "dev-1");
    manager->logout();
    // The logout takes the client from the shared logger, and without one the next error is not
    // reported: the count stays at 1.
    EXPECT_FALSE(STVLogger::defaultLogger().client());
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", "after logout", false);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(LoginTest, ProfilesOfEveryAccountAreKeptAndADamagedCacheIsReplaced) {
    // Stored before the manager is made, so that the manager meets the damage. The bytes begin
    // like a binary property list, but what follows is not one.
    STVUserDefaults::standardUserDefaults().setObject(platform::Value::data("bplist00 damaged"),
                                                      STVAccountInfoRepository::kAccountInfoKey);
    service.command({{"command", "addAccount"},
                     {"account",
                      {{"email", "two@stovari.test"},
                       {"password", "second"},
                       {"accountId", "account-2"},
                       {"lastName", "Second"}}}});
    manager = makeManager();
    login();
    // A login is ignored while another is in force, so the first account has to log out. The
    // events are cleared because login() would otherwise take the first account's "status 2" for
    // the second's.
    manager->logout();
    events.clear();
    login("two@stovari.test", "second");
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
    EXPECT_EQ(manager->currentAccountInfo()->lastName(), "Second");

    auto stored = platform::plist::readFile(preferencesFile());
    ASSERT_TRUE(stored);
    // The profiles are a property list stored as data inside the preferences' property list, so
    // they are decoded a second time. The result is a dictionary keyed by account id.
    const auto* bytes = (*stored)[STVAccountInfoRepository::kAccountInfoKey].asData();
    ASSERT_TRUE(bytes);
    auto profiles = platform::plist::fromBytes(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(profiles && profiles->isDictionary());
    // Two entries show that the second login added its profile beside the first, and that nothing
    // of the damaged cache was carried over.
    EXPECT_EQ(profiles->asDictionary()->size(), 2u);
    EXPECT_EQ(STVAccountInfo::fromDictionary((*profiles)["account-1"])->lastName(), "User");
}

TEST_F(LoginTest, AskingForTheAccountRestoresALoginStoredSinceQuietly) {
    manager = makeManager();
    // No record: the status becomes 0, even during a login, and nothing is announced.
    service.inject({{"operation", "cert"}, {"action", "delay"}, {"delayMs", 300}});
    // The certificate's answer is held back for 300 ms, so the login is still under way during the
    // checks that follow.
    manager->loginWithEmail(kEmail, kPassword);
    // Asking has a side effect: it looks for a stored record and, finding none, sets the status to
    // 0. It does not cancel the login, whose "status 2" still arrives below.
    EXPECT_FALSE(manager->currentAccountInfo());
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedOut);
    EXPECT_EQ(events, Events{"status 1"});
    ASSERT_TRUE(runUntil([&] { return recorded("status 2"); }));
    const std::string clientId = manager->currentClient()->clientId();
    manager.reset();

    // Started without a record; then another program of this user stores one, and the IPC
    // thread asks for the account.
    STVClientRepositoryKeyChainImpl records;
    // Without the record the next manager starts logged out. The client id was noted above, so
    // that the same login can be written back afterwards.
    records.removeStoredClientWithName(platform::paths::currentUserName());
    manager = makeManager();
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedOut);
    events.clear();
    records.storeClient(
        STVClientImpl::create(platform::paths::currentUserName(), clientId, "account-1"));
    std::optional<STVAccountInfo> info;
    std::atomic<bool> asked{false};
    // The main thread waits in runUntil and not in join(), so that work the call hands to it can
    // still run. `info` is written before the atomic flag is set and read after the join.
    std::thread ipc([&] {
        info = manager->currentAccountInfo();
        asked = true;
    });
    ASSERT_TRUE(runUntil([&] { return asked.load(); }));
    ipc.join();
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedIn);
    ASSERT_TRUE(manager->currentClient());
    EXPECT_EQ(manager->currentClient()->clientId(), clientId);
    EXPECT_TRUE(info);  // the profile cached by the first login
    EXPECT_TRUE(STVService::defaultService().enabled());
    ASSERT_TRUE(runUntil([&] { return recorded("account"); }));
    // The status went from 0 to 2 without a "status 2": a login picked up this way is announced by
    // its account alone.
    EXPECT_EQ(events, Events{"account"});
}

// The counterpart of the restore test. There the logger has a client and reports errors to the
// service; here, with no login stored when the manager was made, it gets none, even after a
// successful login.
TEST_F(LoginTest, WithoutAStoredLoginAtStartNoErrorIsEverReported) {
    manager = makeManager();
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedOut);
    EXPECT_TRUE(events.empty());
    login();
    EXPECT_FALSE(STVLogger::defaultLogger().client());
}

TEST_F(LoginTest, ACertificateTheServiceRefusesEndsTheLoginCleanly) {
    manager = makeManager();
    login();
    const std::string clientId = manager->currentClient()->clientId();
    // Only the service knows of this so far. The manager learns of it from the answer to a later
    // request.
    service.command({{"command", "revokeClient"}, {"clientId", clientId}});
    events.clear();

    // The next request goes over the connection kept open since the login, which the service
    // closes unanswered. It might have been acted on, so it is not sent again: it fails as any
    // lost request does, and the login stays.
    manager->updateUDIDWithLocation("PORTAL");
    ASSERT_TRUE(runUntil([&] { return recorded("udid PORTAL"); }));
    EXPECT_EQ(events, Events{"udid PORTAL"});
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedIn);
    events.clear();

    // The one after, on a fresh connection, meets the refusal: the identity goes, none is left
    // for the next try.
    manager->updateUDIDWithLocation("PORTAL");
    // Waits for status 0 because the status passes through 3 on the way: the refusal is first
    // announced as a login error, and the logout follows.
    ASSERT_TRUE(runUntil([&] { return manager->status() == STVClientManager::kLoggedOut; }));
    // The logout ends the request that met the refusal, which is announced as any other.
    EXPECT_EQ(events, (Events{"status 3", "error 3", "udid PORTAL", "status 0", "account"}));
    // The reason outlives the logout, so it can still be asked for when the status is already 0.
    EXPECT_EQ(manager->lastError(), clientErrorWithCode(3));
    EXPECT_FALSE(manager->currentClient());
    EXPECT_TRUE(identitiesOnDisk().empty());
    EXPECT_FALSE(STVClientRepositoryKeyChainImpl().restoreClientWithName(
        platform::paths::currentUserName()));
    // "No" and not "(none)": ending a login writes the value instead of removing the key.
    EXPECT_EQ(loggedInOnDisk(), "No");

    // A new login is accepted at once.
    events.clear();
    login();
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedIn);
    // The new login asked for a certificate of its own and so has a new client id; the refused one
    // is not taken up again.
    EXPECT_NE(manager->currentClient()->clientId(), clientId);
}

// Holds the keychain's lock as another program writing it would, until released.
class KeychainHolder {
  public:
    explicit KeychainHolder(const std::string& keychainFile) {
        // Before the first login the folder may not exist yet, and the lock file could not be
        // created without it.
        std::filesystem::create_directories(std::filesystem::path(keychainFile).parent_path());
        // The lock is on a file beside the keychain, so the keychain itself is neither created nor
        // touched. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
        // holding the lock past release().
        fd_ = open((keychainFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock() ties a lock to the open file description, so this one also shuts out another
        // open() of the same file within this process. That lets a test hold up the manager it
        // runs beside.
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~KeychainHolder() { release(); }
    void release() {
        // Closing the descriptor gives up the lock. Setting it to -1 makes a second call do
        // nothing, such as the destructor's after an explicit release.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

TEST_F(LoginTest, TheAccountInformationIsAskedWhileTheLoginIsStoredAndToldAfter) {
    manager = makeManager();
    KeychainHolder holder(keychainFile());
    manager->loginWithEmail(kEmail, kPassword);
    // The request goes out with the identity from memory; its answer waits for the keychain.
    ASSERT_TRUE(runUntil([&] { return operationsSeen().size() == 2; }));
    // Gives the account's answer 200 ms to arrive and be handled, so that the checks below would
    // notice if it were announced too early.
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                      std::chrono::milliseconds(200));
    EXPECT_EQ(events, Events{"status 1"});
    EXPECT_EQ(manager->status(), STVClientManager::kLoggingIn);
    // The preferences are not written ahead of the keychain, so they do not yet speak of a login
    // that is not stored.
    EXPECT_EQ(loggedInOnDisk(), "(none)");

    holder.release();
    ASSERT_TRUE(runUntil([&] { return recorded("status 2"); }));
    // The same order as in a login that had no lock to wait for.
    EXPECT_EQ(events, (Events{"status 1", "account", "status 2", "account"}));
    EXPECT_EQ(identitiesOnDisk(), std::vector<std::string>{manager->currentClient()->clientId()});
    EXPECT_EQ(loggedInOnDisk(), "Yes");
}

TEST_F(LoginTest, ALogoutWhileTheLoginIsStoredLeavesNothingOfIt) {
    manager = makeManager();
    auto holder = std::make_unique<KeychainHolder>(keychainFile());
    manager->loginWithEmail(kEmail, kPassword);
    // Two requests mean that the certificate has arrived and storing it has begun, which the
    // holder now blocks.
    ASSERT_TRUE(runUntil([&] { return operationsSeen().size() == 2; }));
    // The logout waits for the login being written, then removes it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder->release();
    });
    // This call blocks the main thread until the lock is free, so the release has to come from the
    // other thread, 200 ms later.
    manager->logout();
    releaser.join();
    // Lets whatever the abandoned login still has queued run, so that a late "status 2" would show
    // up in the events.
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                      std::chrono::milliseconds(200));
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedOut);
    EXPECT_EQ(events, (Events{"status 1", "status 0", "account"}));
    EXPECT_TRUE(identitiesOnDisk().empty());
    EXPECT_FALSE(STVClientRepositoryKeyChainImpl().restoreClientWithName(
        platform::paths::currentUserName()));
    EXPECT_EQ(loggedInOnDisk(), "No");
}

TEST_F(LoginTest, AClientNoLongerLoggedInGetsNoIdentityAndDoesNotWaitForOne) {
    manager = makeManager();
    login();
    // Same client id and account as the current login, but another name: that difference alone
    // makes it a client which is not logged in.
    auto former =
        STVClientImpl::create("someone", manager->currentClient()->clientId(), "account-1");
    former->setDelegate(manager.get());
    bool cancelled = false, answered = false;
    // Success and failure both set `answered`, so the test passes only if the request ends through
    // the third callback, the cancellation.
    former->copyIdentityOnSuccess([&](auto) { answered = true; },
                                  [&](const STVError&) { answered = true; },
                                  [&] { cancelled = true; });
    ASSERT_TRUE(runUntil([&] { return cancelled; }));
    EXPECT_FALSE(answered);
    // Its requests now fail at once instead of holding up the others.
    EXPECT_TRUE(former->copyIdentityRequestsCanceled());
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedIn);
}

// Fills the places a login leaves traces in, such as the keychain, the record, the preferences and
// the automatic login ids, then checks them one by one after the logout.
TEST_F(LoginTest, LogoutRemovesEverythingOfTheLogin) {
    manager = makeManager();
    login();
    manager->updateUDIDWithLocation("UPGRADE");
    ASSERT_TRUE(runUntil([&] { return recorded("udid UPGRADE"); }));
    EXPECT_TRUE(manager->udidWithLocation("UPGRADE"));
    // Every connection of the login is given the one identity opened for it...
    const auto client = manager->currentClient();
    const auto identity = manager->identityAtHand(*client);
    ASSERT_TRUE(identity);
    EXPECT_EQ(manager->identityAtHand(*client), identity);
    events.clear();

    manager->logout();
    // ... and none once it is over.
    EXPECT_FALSE(manager->identityAtHand(*client));
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedOut);
    EXPECT_EQ(events, (Events{"status 0", "account"}));
    EXPECT_FALSE(manager->currentClient());
    EXPECT_FALSE(manager->bandwidthOptionsManager());
    EXPECT_FALSE(manager->udidWithLocation("UPGRADE"));
    EXPECT_TRUE(identitiesOnDisk().empty());
    EXPECT_FALSE(STVClientRepositoryKeyChainImpl().restoreClientWithName(
        platform::paths::currentUserName()));
    EXPECT_EQ(loggedInOnDisk(), "No");
    EXPECT_FALSE(STVService::defaultService().enabled());
    // The account's profile stays cached for the next login.
    auto stored = platform::plist::readFile(preferencesFile());
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)[STVAccountInfoRepository::kAccountInfoKey].isData());

    // Logged out, a logout announces nothing and leaves the preferences alone.
    events.clear();
    // The logout above left "No". Planting "Yes" makes a further write visible: had the second
    // logout written the preferences, the file would say "No" again. synchronize() brings the
    // planted value to the disk, where loggedInOnDisk() reads it.
    STVUserDefaults::standardUserDefaults().setObject(platform::Value("Yes"), "LoggedIn");
    STVUserDefaults::standardUserDefaults().synchronize();
    manager->logout();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(loggedInOnDisk(), "Yes");
}

TEST_F(LoginTest, FailedLoginsTellWhyAndLeaveNoLogin) {
    const std::string keychains = home() + "/.local/share/Stovari/Keychains";
    // Each case prepares one way to fail and names the error code and the log text expected.
    // Changes made by a case stay in force, so the order counts: a case that needs working
    // settings or a different fault starts again from settingsFor().
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string password;
        std::int64_t code;
        const char* logged;  // the reason in the one log line
    } cases[] = {
        {"wrong password", [] {}, "wrong", 1,
         "the service refused the credentials: \"Wrong e-mail or password\""},
        {"unreadable reply",
         [this] {
             service.inject({{"operation", "cert"}, {"action", "malformed"}});
         },
         kPassword, 5, "the service's reply could not be read"},
        {"no connection",
         [this] {
             auto settings = service_testing::settingsFor(service);
             // Sends connections meant for the service's host name to another local port. The
             // settings are otherwise right, so it is the connection that fails.
             settings.connectTo["sms.stovari.test"] = "127.0.0.1:1";
             STVNetworkTool::useSettings(settings);
         },
         kPassword, 4, "no connection to the service: "},
        {"server not trusted",
         [this] {
             auto settings = service_testing::settingsFor(service);
             // Without the test authority's file the service's certificate cannot be verified.
             // This shares code 4 with the failed connection; the log text tells the two apart.
             settings.extraCAFile.clear();
             STVNetworkTool::useSettings(settings);
         },
         kPassword, 4, "certificate"},
        {"keychain folder others may write",
         [this, keychains] {
             STVNetworkTool::useSettings(service_testing::settingsFor(service));
             std::filesystem::create_directories(keychains);
             // Set by chmod because the umask limits the mode of a newly created folder. The case
             // comes last since the folder stays this way. Here the service accepts the login, and
             // it fails only when it is to be stored.
             chmod(keychains.c_str(), 0777);
         },
         kPassword, 2, "could not be stored in the keychain"},
    };
    manager = makeManager();
    // One manager goes through all the cases, which also shows that a failed login does not stand
    // in the way of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        events.clear();
        std::string log = testing_support::capturedLog([&] { login(kEmail, c.password); });
        EXPECT_EQ(manager->status(), STVClientManager::kLoginError);
        // For the wrong password this is "status 1", "status 3", "error 1". No "account" appears,
        // as no account was ever logged in.
        EXPECT_EQ(events, (Events{"status 1", "status 3", "error " + std::to_string(c.code)}));
        EXPECT_EQ(manager->lastError(), clientErrorWithCode(c.code));
        EXPECT_FALSE(manager->currentClient());
        EXPECT_FALSE(manager->bandwidthOptionsManager());
        EXPECT_EQ(testing_support::occurrences(log, "[WARN]"), 1u) << log;
        EXPECT_EQ(testing_support::occurrences(log, "Login failed, "), 1u) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // Failed logins do not write the key at all, not even as "No".
    EXPECT_EQ(loggedInOnDisk(), "(none)");
}

TEST_F(LoginTest, ADamagedKeychainIsSetAsideAndTheNextLoginStartsANewOne) {
    const std::string keychains = home() + "/.local/share/Stovari/Keychains";
    std::filesystem::create_directories(keychains);
    // The folder must be closed to others, or the login would fail over its permissions, as in the
    // last case of the test above, and not get as far as the damaged file.
    chmod(keychains.c_str(), 0700);
    writeFile(keychainFile(), "not a keychain");
    // The restore at start already finds it damaged.
    std::string log = testing_support::capturedLog([&] {
        manager = makeManager();
        login(kEmail, kPassword);
    });
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedIn);
    // The restore and the login both use the keychain, but one warning is enough: the first to
    // find the damage sets the file aside.
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] [ApplicationKeychain] The keychain"), 1u)
        << log;
    std::size_t kept = 0;
    // Adds 1 for each file whose content is the damaged text, whatever its name. A total of 1
    // means that the old file was kept, and kept once.
    for (const auto& entry : std::filesystem::directory_iterator(keychains))
        kept += readFile(entry.path()) == "not a keychain";
    EXPECT_EQ(kept, 1u);
}

TEST_F(LoginTest, LoginsWhileLoggingInOrLoggedInAreIgnoredAndLogoutCancelsALogin) {
    manager = makeManager();
    service.inject({{"operation", "cert"}, {"action", "delay"}, {"delayMs", 300}});
    manager->loginWithEmail(kEmail, kPassword);
    // Ignored: a second login under way would have added another "status 1".
    manager->loginWithEmail(kEmail, kPassword);
    EXPECT_EQ(events, Events{"status 1"});
    manager->logout();
    // The logout announces its result before it returns, without waiting for the delayed answer.
    EXPECT_EQ(events, (Events{"status 1", "status 0", "account"}));
    // Whatever the service answers later goes nowhere.
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                      std::chrono::milliseconds(600));
    // The 600 ms above are twice the delay of the answer, so it has had time to come in and must
    // have changed nothing.
    EXPECT_EQ(manager->status(), STVClientManager::kLoggedOut);
    EXPECT_TRUE(identitiesOnDisk().empty());

    events.clear();
    login();
    // Ignored as well, this time because the login is complete: the events stay those of one
    // login.
    manager->loginWithEmail(kEmail, kPassword);
    EXPECT_EQ(events, (Events{"status 1", "account", "status 2", "account"}));
}

TEST_F(LoginTest, AccountInformationIsRetriedQuicklyFirstThenLessOften) {
    // Retries wait in virtual time.
    auto clock = std::make_shared<platform::ManualScheduler>();
    STVClientManager::Environment environment;
    // With this clock a waiting retry runs when the test advances the time, so waits of seconds
    // cost none.
    environment.scheduler = clock;
    std::vector<long> waits;
    // Waits until a retry is pending and notes how long it waits.
    auto nextRetry = [&] {
        // False if no retry turns up before runUntil gives up. Callers assert on it, as retry()
        // needs a pending one.
        if (!runUntil([&] { return !clock->pending().empty(); })) return false;
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->pending()[0].dueIn)
                .count());
        return true;
    };
    // Lets time run to the pending retry.
    auto retry = [&] {
        auto pending = clock->pending();
        ASSERT_EQ(pending.size(), 1u);
        // Advances by exactly the time left, which makes this retry due and leaves the wait for
        // the next one to be measured in full.
        clock->advance(pending[0].dueIn);
    };
    // The retries' pace depends on whether the service can be reached: it can.
    ASSERT_TRUE(runUntil([] { return STVReachability::sharedInstance().isServersReachable(); }));
    manager = makeManager(environment);
    // The fault is repeated for as long as the injection stands, until the clearInjections below.
    service.inject({{"operation", "getAccountInfo"}, {"action", "fault"}, {"times", -1}});
    login();
    // The failed answer still tells the login's status.
    EXPECT_EQ(events, (Events{"status 1", "account", "status 2"}));
    ASSERT_TRUE(nextRetry());
    // One wait was noted before the loop and five are added in it, six in all: three of 1000 ms,
    // then 2000, 4000 and 8000, doubling each time.
    for (int failures = 1; failures < 6; ++failures) {
        retry();
        ASSERT_TRUE(nextRetry());
    }
    EXPECT_EQ(waits, (std::vector<long>{1000, 1000, 1000, 2000, 4000, 8000}));

    // A change of the network asks at once and starts the quick retries again.
    size_t asked = service.requests().size();
    manager->reachabilityStatusDidChanged(STVReachability::sharedInstance());
    EXPECT_TRUE(clock->pending().empty()) << "the waiting retry is dropped";
    // A new retry is pending only once the immediate request has failed, so the count of requests
    // compared below is settled by then.
    ASSERT_TRUE(nextRetry());
    EXPECT_EQ(waits.back(), 1000);
    EXPECT_EQ(service.requests().size(), asked + 1);

    // So does a success.
    retry();
    ASSERT_TRUE(nextRetry());
    service.command({{"command", "clearInjections"}});
    events.clear();
    // The fault is gone, so this retry succeeds, and afterwards no further one is pending.
    retry();
    ASSERT_TRUE(runUntil([&] { return recorded("account"); }));
    EXPECT_TRUE(clock->pending().empty());
    service.inject({{"operation", "getAccountInfo"}, {"action", "fault"}, {"times", -1}});
    manager->reachabilityStatusDidChanged(STVReachability::sharedInstance());  // none pending
    // The three are the request at the change of network, the retry that failed and the retry that
    // succeeded. With nothing pending, the second change of network added none.
    EXPECT_EQ(service.requests().size(), asked + 3);
    // The old manager goes first, so that the shared clock holds the retries of the new one alone.
    // That one restores the login, asks for the account, fails and begins again at 1000 ms.
    manager.reset();
    manager = makeManager(environment);
    ASSERT_TRUE(nextRetry());
    EXPECT_EQ(waits.back(), 1000);
}

TEST_F(LoginTest, AutomaticLoginIdsAreAnnouncedOnlyForTheCurrentLogin) {
    manager = makeManager();
    // Nobody logged in: the request fails at once and nothing is announced.
    manager->updateUDIDWithLocation("UPGRADE");
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                      std::chrono::milliseconds(100));
    EXPECT_TRUE(events.empty());

    login();
    manager->updateUDIDWithLocation("UPGRADE");
    manager->updateUDIDWithLocation("UPGRADE");
    // Both requests are announced, although they ask for the same location: they are not merged
    // into one.
    ASSERT_TRUE(
        runUntil([&] { return std::count(events.begin(), events.end(), "udid UPGRADE") == 2; }));
    auto second = manager->udidWithLocation("UPGRADE");
    ASSERT_TRUE(second);
    // "-UPGRADE" has eight characters, so this compares the end of the id, where the location
    // stands.
    EXPECT_EQ(second->substr(second->size() - 8), "-UPGRADE");

    // A failed request keeps the id and is still announced.
    service.inject({{"operation", "autoLogin"}, {"action", "fault"}});
    manager->updateUDIDWithLocation("UPGRADE");
    ASSERT_TRUE(
        runUntil([&] { return std::count(events.begin(), events.end(), "udid UPGRADE") == 3; }));
    EXPECT_EQ(manager->udidWithLocation("UPGRADE"), second);
}

TEST_F(LoginTest, ServerMessagesAndCallbacksGoOutWithTheCurrentClient) {
    manager = makeManager();
    login();
    const std::string clientId = manager->currentClient()->clientId();
    manager->performCallback("location=UPGRADE&status=ok");
    // The state is asked for by client id, so a callback found there was sent in the name of the
    // current client.
    ASSERT_TRUE(runUntil([&] {
        return !service.command({{"command", "state"}, {"clientId", clientId}})["callbacks"]
                    .empty();
    }));

    service.command({{"command", "setPage"}, {"name", "welcome"}, {"content", "<p>Hi</p>"}});
    std::optional<platform::Value> announced;
    // An observer of its own, because record() notes that a message came but not what it holds.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        STVClientManager::kSTVClientManagerNewMessageReceivedKey, manager.get(),
        [&](const platform::Notification& n) { announced = *n.userInfo; });
    STVServerMessage message;
    message.setUrl(service.description()["urls"]["pages"].get<std::string>() + "welcome");
    manager->newMessageReceived(message);
    ASSERT_TRUE(runUntil([&] { return announced.has_value(); }));
    auto received = STVServerMessage::messageWithDictionary(*announced);
    ASSERT_TRUE(received.html());
    EXPECT_EQ(std::string(received.html()->begin(), received.html()->end()), "<p>Hi</p>");

    announced.reset();
    message.setUrl(service.description()["urls"]["pages"].get<std::string>() + "status/404");
    manager->newMessageReceived(message);
    // Waits until the service has logged the request for the missing page. The 100 ms after it
    // leave time for the answer, which must not be announced. `logged` is a copy, so both
    // iterators belong to the same list.
    ASSERT_TRUE(runUntil([&] {
        auto logged = service.requests();
        return std::count_if(logged.begin(), logged.end(), [](const auto& entry) {
                   return entry.value("path", "") == "/pages/status/404";
               }) == 1;
    }));
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                      std::chrono::milliseconds(100));
    EXPECT_FALSE(announced);
    // The callback refers to the local `announced`, so it has to be removed before the test
    // returns.
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(LoginTest, NoSecretReachesTheLog) {
    // Percent sign, space, #, &, + and a two-byte UTF-8 letter look different once encoded for a
    // request. The search below is for the plain form. The escape \xB6 ends where it should
    // because the r after it is no hexadecimal digit.
    const std::string password = "p%41ss #&+ w\xC3\xB6rd";
    service.command(
        {{"command", "addAccount"},
         {"account",
          {{"email", "jo@stovari.test"}, {"password", password}, {"accountId", "account-2"}}}});
    std::string log = testing_support::capturedLog([&] {
        manager = makeManager();
        // The wrong password contains the right one in full, so a log line quoting either would be
        // found by the same search. The capture covers a refused login, an accepted one and the
        // logout.
        login("jo@stovari.test", "wrong " + password);
        login("jo@stovari.test", password);
        manager->logout();
    });
    ASSERT_EQ(manager->status(), STVClientManager::kLoggedOut);
    // The last two entries are searched for as words, so that a logged line naming them fails the
    // test whatever value stands beside them.
    for (const std::string& secret : {password, STVKeychainSettings::keychainPassword(),
                                      STVKeychainSettings::certificatePassPhrase(),
                                      std::string("userPass"), std::string("certPass")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

}  // namespace
