/*
 * Drives a client object through its requests for an identity, using a delegate that only records
 * what it is asked. A request is answered at once from the identity at hand, or it waits while one
 * shared demand travels to the delegate over the main loop. The answer, an error or a cancellation
 * then goes to those waiting and withdraws a demand not yet delivered. Because of that delay the
 * tests must run the main loop before they count demands. The last test follows the list of
 * configured accounts into the shared preferences file.
 */
#include "agent/client/STVClientImpl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "TestEnvironment.h"
#include "common/STVUserDefaults.h"
#include "platform/PropertyList.h"
#include "support/TestPKCS12.h"
#include "support/Waiting.h"

namespace {

using platform::RunLoop;

struct RecordingDelegate : STVClientImplDelegate {
    // Counts the demands that really arrive, so a withdrawn one shows as 0 and two merged ones as
    // 1.
    int demands = 0;
    int invalidatedAll = 0;
    std::vector<std::shared_ptr<const platform::Identity>> invalidated;
    void identityRequestedByClient(STVClientImpl&) override { ++demands; }
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity,
                            STVClientImpl&) override {
        invalidated.push_back(identity);
    }
    void invalidateAllIdentitiesForClient(STVClientImpl&) override { ++invalidatedAll; }
    // Null by default, which makes requests wait; a test sets it to have them answered on the
    // spot.
    std::shared_ptr<const platform::Identity> atHand;
    std::shared_ptr<const platform::Identity> identityAtHand(STVClientImpl&) override {
        return atHand;
    }
};

// Gives whatever is due on the main loop a chance to run.
void runBriefly() {
    RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(50));
}

std::shared_ptr<const platform::Identity> someIdentity() {
    return testsupport::makeIdentity("client-1");
}

// Each test gets its own client with the recording delegate already set, inside the sandbox that
// also provides root().
class STVClientImplTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        client = STVClientImpl::create("user", "client-1", "account-1");
        ASSERT_TRUE(client);
        // The client gets a bare pointer, so the fixture has to keep the delegate alive for as
        // long as the client can call it.
        client->setDelegate(&delegate);
    }
    void TearDown() override {
        // Leaves nothing of this test on the main loop for the next.
        client.reset();
        // This turn of the loop comes while the delegate still exists, so a late block that
        // reaches it finds a live object.
        runBriefly();
    }

    RecordingDelegate delegate;
    std::shared_ptr<STVClientImpl> client;
};

// Name, client id and account id must all be present and not empty, otherwise create gives null.
// The setter keeps the same rule by ignoring an empty client id, so the old one stays.
TEST(STVClientImplCreationTest, EveryNameAndIdIsNeeded) {
    struct Case {
        std::optional<std::string> name, clientId, accountId;
        bool made;
    } cases[] = {
        {"user", "c", "a", true},
        {std::nullopt, "c", "a", false},
        {"user", std::nullopt, "a", false},
        {"user", "c", std::nullopt, false},
        {"", "c", "a", false},
        {"user", "", "a", false},
        {"user", "c", "", false},
    };
    for (const auto& c : cases) {
        auto client = STVClientImpl::create(c.name, c.clientId, c.accountId);
        EXPECT_EQ(client != nullptr, c.made)
            << c.name.value_or("-") << " " << c.clientId.value_or("-") << " "
            << c.accountId.value_or("-");
    }
    auto client = STVClientImpl::create("user", "c", "a");
    client->setClientId("");
    EXPECT_EQ(client->clientId(), "c");
    client->setClientId("d");
    EXPECT_EQ(client->clientId(), "d");
}

TEST_F(STVClientImplTest, WaitersShareOneDemandAndEachGetsTheIdentity) {
    std::vector<std::shared_ptr<const platform::Identity>> received;
    // The three requests are made without running the loop in between, so they are all waiting
    // before the demand can go out.
    for (int i = 0; i < 3; ++i)
        client->copyIdentityOnSuccess(
            [&](std::shared_ptr<const platform::Identity> identity) {
                received.push_back(identity);
            },
            nullptr, nullptr);
    EXPECT_TRUE(client->identityIsWaited());
    // The demand is delivered later, never inside the asking call.
    EXPECT_EQ(delegate.demands, 0);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate.demands > 0; }));
    // One more turn gives a surplus demand the time to show up before the count is checked.
    runBriefly();
    EXPECT_EQ(delegate.demands, 1);

    auto identity = someIdentity();
    // The callbacks run inside this call, which is why the results are checked without running the
    // loop again.
    client->identityReceived(identity);
    ASSERT_EQ(received.size(), 3u);
    for (const auto& each : received) EXPECT_EQ(each, identity);
    EXPECT_FALSE(client->identityIsWaited());

    // Nothing is outstanding any more: a second answer reaches nobody.
    client->identityReceived(identity);
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(STVClientImplTest, AnIdentityAtHandIsGivenInsideTheAskingCall) {
    delegate.atHand = someIdentity();
    std::shared_ptr<const platform::Identity> received;
    client->copyIdentityOnSuccess([&](auto identity) { received = identity; }, nullptr, nullptr);
    // A connection asking in its handshake can offer it there.
    EXPECT_EQ(received, delegate.atHand);
    // A request answered at once leaves nobody waiting and must not send a demand later either.
    EXPECT_FALSE(client->identityIsWaited());
    runBriefly();
    EXPECT_EQ(delegate.demands, 0);
}

TEST_F(STVClientImplTest, AnAnswerBeforeTheDemandIsDeliveredWithdrawsIt) {
    std::optional<STVError> error;
    client->copyIdentityOnSuccess(
        nullptr, [&](const STVError& e) { error = e; }, nullptr);
    // The loop has not run since the request, so the demand is still pending when the error
    // arrives.
    client->identityReceivedWithError(clientErrorWithCode(3));
    EXPECT_EQ(error, clientErrorWithCode(3));
    runBriefly();
    EXPECT_EQ(delegate.demands, 0);
    // Being answered with an error is not the same as being cancelled, so the mark stays off.
    EXPECT_FALSE(client->copyIdentityRequestsCanceled());
}

TEST_F(STVClientImplTest, CancellingMarksTheClientOnlyWhenSomeoneWaited) {
    // With nobody waiting this call must leave no trace, or the client would look cancelled before
    // its first request.
    client->cancelAllCopyIdentityRequests();
    EXPECT_FALSE(client->copyIdentityRequestsCanceled());

    int cancelled = 0;
    bool answered = false;
    for (int i = 0; i < 2; ++i)
        client->copyIdentityOnSuccess([&](auto) { answered = true; },
                                      [&](const STVError&) { answered = true; },
                                      [&] { ++cancelled; });
    // Both waiting requests get their cancel callback inside this call, and neither the success
    // nor the error callback.
    client->cancelAllCopyIdentityRequests();
    EXPECT_EQ(cancelled, 2);
    EXPECT_TRUE(client->copyIdentityRequestsCanceled());
    runBriefly();
    EXPECT_EQ(delegate.demands, 0);

    // An identity that comes too late reaches none of the cancelled requests and does not clear
    // the mark.
    client->identityReceived(someIdentity());
    EXPECT_FALSE(answered);
    EXPECT_TRUE(client->copyIdentityRequestsCanceled());
}

TEST_F(STVClientImplTest, WithoutDelegateNothingWaitsAndInvalidationGoesNowhere) {
    // Without a delegate nobody could supply an identity, so the request is dropped: it does not
    // wait and none of its callbacks runs.
    client->setDelegate(nullptr);
    bool called = false;
    client->copyIdentityOnSuccess([&](auto) { called = true; }, nullptr, [&] { called = true; });
    EXPECT_FALSE(client->identityIsWaited());
    client->invalidateAllIdentities();

    client->setDelegate(&delegate);
    auto identity = someIdentity();
    client->invalidateIdentity(identity);
    client->invalidateAllIdentities();
    EXPECT_EQ(delegate.invalidated, std::vector{identity});
    // The count is 1 and not 2, as the call made while no delegate was set is not made up for
    // later.
    EXPECT_EQ(delegate.invalidatedAll, 1);
    EXPECT_FALSE(called);
}

TEST_F(STVClientImplTest, ConfiguredAccountsAreKeptInTheUsersSharedList) {
    STVUserDefaults& shared = STVUserDefaults::standardSharedDefaults();
    const std::string key = STVClientImpl::kSTVKeyForArrayOfAccountIdsWithConfiguredDevices;
    // A fresh user has no shared folder yet: the list can still be written, so an account is
    // not configured until its devices are.
    const std::string path = root() + "/config/Stovari/Shared/com.stovari.StovariAgent.plist";
    shared.setFilePath(path);
    // The shared defaults are one object for the whole process, so the key is cleared to start
    // from an empty list.
    shared.removeObjectForKey(key);
    EXPECT_FALSE(client->isDevicesForClientConfigured());

    // A list this user may not change counts every account as configured (a file where a
    // folder should be stands for one this user may not write, also when tests run as root).
    writeFile(root() + "/plain-file", "");
    shared.setFilePath(root() + "/plain-file/com.stovari.StovariAgent.plist");
    // This account stands in no list, so the answer can only come from the list being unwritable.
    EXPECT_TRUE(
        STVClientImpl::create("user", "client-9", "account-9")->isDevicesForClientConfigured());
    shared.setFilePath(path);

    // Another account is listed first, to show that adding one keeps what is there and that a
    // foreign entry does not count.
    shared.setObject(platform::Value::array({"other"}), key);
    auto fresh = STVClientImpl::create("user", "client-1", "account-1");
    EXPECT_FALSE(fresh->isDevicesForClientConfigured());
    fresh->setDevicesForClientConfigured();
    EXPECT_TRUE(fresh->isDevicesForClientConfigured());

    auto onDisk = platform::plist::readFile(path);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ((*onDisk)[key], platform::Value::array({"other", "account-1"}));
    // The client id differs and the account is the same, so the answer goes by the account alone.
    EXPECT_TRUE(
        STVClientImpl::create("user", "client-2", "account-1")->isDevicesForClientConfigured());

    // A link planted at the list's name is not written through.
    const std::string victim = root() + "/victim.plist";
    writeFile(victim, "untouched");
    // The real file has to go first, since a link cannot be created under a name that exists.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(victim, path);
    EXPECT_FALSE(shared.synchronize());
    EXPECT_EQ(readFile(victim), "untouched");
    // The object outlives this test, so the key is taken out again for those that follow.
    shared.removeObjectForKey(key);
}

}  // namespace
