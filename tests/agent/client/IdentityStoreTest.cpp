#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestEnvironment.h"
#include "agent/client/ApplicationKeychain.h"
#include "agent/client/STVCertificateRepository.h"
#include "agent/client/STVClientImpl.h"
#include "agent/client/STVClientRepositoryKeyChainImpl.h"
#include "agent/client/STVKeychainSettings.h"
#include "platform/PropertyList.h"
#include "support/TestPKCS12.h"

namespace {

using platform::Value;

// The keychain and the client record as the login keeps them, in a sandboxed home.
class IdentityStoreTest : public testing_support::SandboxTest {
  protected:
    std::string keychainFolder() const { return home() + "/.local/share/Stovari/Keychains"; }
    std::string keychainFile() const { return keychainFolder() + "/stovari.keychain"; }
    std::string passPhrase() const { return STVKeychainSettings::certificatePassPhrase(); }

    std::vector<std::string> storedCommonNames() {
        std::vector<std::string> names;
        if (auto keychain = copyApplicationKeychain())
            for (const auto& identity : keychain->identities())
                names.push_back(identity->commonName());
        return names;
    }
    void importIdentity(const std::string& clientId) {
        ASSERT_TRUE(certificates.storeIdentityFromPKCS12Data(
            testsupport::makePKCS12(clientId, passPhrase()), passPhrase(), nullptr));
    }

    STVCertificateRepository certificates;
    STVClientRepositoryKeyChainImpl records;
};

TEST_F(IdentityStoreTest, TheKeychainIsMadePrivateOnFirstUse) {
    ASSERT_TRUE(copyApplicationKeychain());
    struct stat facts {};
    ASSERT_EQ(stat(keychainFolder().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(keychainFile().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(facts.st_uid, geteuid());

    // A deleted file is made again, empty.
    importIdentity("client-1");
    std::filesystem::remove(keychainFile());
    EXPECT_TRUE(storedCommonNames().empty());
    EXPECT_TRUE(std::filesystem::exists(keychainFile()));
}

TEST_F(IdentityStoreTest, AKeychainThePasswordDoesNotOpenIsLeftAloneAndNotUsed) {
    std::filesystem::create_directories(keychainFolder());
    chmod(keychainFolder().c_str(), 0700);
    ASSERT_TRUE(platform::Keychain::create(keychainFolder(), "stovari.keychain", "another"));
    const std::string before = readFile(keychainFile());

    EXPECT_FALSE(copyApplicationKeychain());
    auto client = STVClientImpl::create("user", "client-1", "account-1");
    EXPECT_FALSE(records.storeClient(client));
    EXPECT_FALSE(records.restoreClientWithName("user"));
    EXPECT_FALSE(records.removeStoredClientWithName("user"));
    STVError error;
    EXPECT_FALSE(certificates.storeIdentityFromPKCS12Data(
        testsupport::makePKCS12("client-1", passPhrase()), passPhrase(), &error));
    EXPECT_EQ(error, clientErrorWithCode(2));
    EXPECT_FALSE(certificates.copyIdentityForClientId("client-1"));
    EXPECT_EQ(readFile(keychainFile()), before);
}

TEST_F(IdentityStoreTest, ClientRecordIsStoredReplacedRestoredAndRemoved) {
    auto client = STVClientImpl::create("user", "client-1", "account-1");
    ASSERT_TRUE(records.storeClient(client));
    client->setClientId("client-2");
    ASSERT_TRUE(records.storeClient(client));
    ASSERT_TRUE(records.storeClient(STVClientImpl::create("other", "client-9", "account-9")));

    auto restored = records.restoreClientWithName("user");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->clientName(), "user");
    EXPECT_EQ(restored->clientId(), "client-2");
    EXPECT_EQ(restored->accountId(), "account-1");

    // The replacement left one record for the name: one removal takes it.
    auto keychain = copyApplicationKeychain();
    ASSERT_TRUE(keychain);
    ASSERT_TRUE(keychain->deleteGenericPasswords("user", "com.stovari.Stovari"));
    EXPECT_FALSE(records.restoreClientWithName("user"));
    ASSERT_TRUE(records.storeClient(client));

    EXPECT_TRUE(records.removeStoredClientWithName("user"));
    EXPECT_FALSE(records.restoreClientWithName("user"));
    EXPECT_TRUE(records.restoreClientWithName("other"));
    EXPECT_FALSE(records.restoreClientWithName(std::nullopt));
    EXPECT_FALSE(records.removeStoredClientWithName(std::nullopt));
    EXPECT_FALSE(records.storeClient(nullptr));
}

TEST_F(IdentityStoreTest, RecordDataThatIsNotAClientGivesNone) {
    auto archive = [](const Value& value) { return *platform::plist::toBinary(value); };
    const Value full = Value::dictionary(
        {{"kClientNameKey", "user"}, {"kClientIdKey", "c"}, {"kAccountIdKey", "a"}});
    struct Case {
        const char* what;
        std::optional<std::string> data;
    } cases[] = {
        {"no data", std::nullopt},
        {"damaged", archive(full).substr(0, 20)},
        {"not an archive", "user c a"},
        {"an array", archive(Value::array({"user", "c", "a"}))},
        {"missing id",
         archive(Value::dictionary({{"kClientNameKey", "user"}, {"kAccountIdKey", "a"}}))},
        {"number id",
         archive(Value::dictionary(
             {{"kClientNameKey", "user"}, {"kClientIdKey", 7}, {"kAccountIdKey", "a"}}))},
    };
    for (const auto& c : cases) EXPECT_FALSE(records.clientFromData(c.data)) << c.what;
    auto client = records.clientFromData(archive(full));
    ASSERT_TRUE(client);
    EXPECT_EQ(records.dataFromClient(client), archive(full));
}

TEST_F(IdentityStoreTest, IdentitiesAreFoundAndRemovedByTheirCommonName) {
    importIdentity("client-1");
    importIdentity("client-1");  // a second certificate for the same client
    importIdentity("client-2");
    importIdentity("client-3");

    auto first = certificates.copyIdentityForClientId("client-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->commonName(), "client-1");
    EXPECT_FALSE(certificates.copyIdentityForClientId("client"));
    EXPECT_FALSE(certificates.copyIdentityForClientId(std::nullopt));

    // Another client's id protects an identity from removal.
    EXPECT_FALSE(certificates.removeIdentity(first, "client-2"));
    EXPECT_EQ(storedCommonNames().size(), 4u);

    certificates.removeAllIdentitiesExeptIdentityForClientId("client-1");
    EXPECT_EQ(storedCommonNames(), (std::vector<std::string>{"client-1", "client-1"}));
    EXPECT_TRUE(certificates.removeIdentity(first, "client-1"));
    EXPECT_FALSE(certificates.removeIdentity(first));
    EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-1"});

    importIdentity("client-2");
    certificates.removeAllIdentitiesForClientId("client-1");
    EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-2"});
    certificates.removeAllIdentitiesExeptIdentityForClientId(std::nullopt);
    EXPECT_TRUE(storedCommonNames().empty());
}

TEST_F(IdentityStoreTest, AContainerThatDoesNotImportIsErrorTwo) {
    struct Case {
        const char* what;
        std::optional<std::string> data;
    } cases[] = {
        {"no data", std::nullopt},
        {"not a container", "garbage"},
        {"another pass phrase", testsupport::makePKCS12("client-1", "different")},
    };
    for (const auto& c : cases) {
        STVError error;
        EXPECT_FALSE(certificates.storeIdentityFromPKCS12Data(c.data, passPhrase(), &error))
            << c.what;
        EXPECT_EQ(error, clientErrorWithCode(2)) << c.what;
    }
    EXPECT_TRUE(storedCommonNames().empty());
}

}  // namespace
