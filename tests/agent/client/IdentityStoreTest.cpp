#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "TestEnvironment.h"
#include "agent/client/ApplicationKeychain.h"
#include "agent/client/STVCertificateRepository.h"
#include "agent/client/STVClientImpl.h"
#include "agent/client/STVClientRepositoryKeyChainImpl.h"
#include "agent/client/STVKeychainSettings.h"
#include "platform/PropertyList.h"
#include "platform/SecretStore.h"
#include "support/PrivateSessionBus.h"
#include "support/StandInSecretService.h"
#include "support/TestPKCS12.h"

namespace {

using platform::Value;

// The keychain and the client record as the login keeps them, in a sandboxed home.
class IdentityStoreTest : public testing_support::SandboxTest {
  protected:
    std::string keychainFolder() const { return home() + "/.local/share/Stovari/Keychains"; }
    std::string keychainFile() const { return keychainFolder() + "/stovari.keychain"; }
    // The same pass phrase seals the test containers and opens them on import, so an import
    // through importIdentity fails only for other reasons than the pass phrase.
    std::string passPhrase() const { return STVKeychainSettings::certificatePassPhrase(); }

    // Looking is not free of effects: copyApplicationKeychain makes the keychain when there is
    // none. Each identity gives one name, duplicates included, and an empty list can also mean
    // that the keychain did not open.
    std::vector<std::string> storedCommonNames() {
        std::vector<std::string> names;
        if (auto keychain = copyApplicationKeychain())
            for (const auto& identity : keychain->identities())
                names.push_back(identity->commonName());
        return names;
    }
    // A failed ASSERT_TRUE only leaves this helper. The failure is recorded, but the calling test
    // runs on.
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
    // The mask drops the file type bits that st_mode also carries, so that the folder and the file
    // can both be compared with plain permission values.
    ASSERT_EQ(stat(keychainFolder().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(keychainFile().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(facts.st_uid, geteuid());

    // A deleted file is made again, empty.
    importIdentity("client-1");
    // The import before this gives the old file an identity, so an empty list afterwards speaks
    // for a new file. The listing itself makes that file, which is why its existence is checked
    // last.
    std::filesystem::remove(keychainFile());
    EXPECT_TRUE(storedCommonNames().empty());
    EXPECT_TRUE(std::filesystem::exists(keychainFile()));
}

TEST_F(IdentityStoreTest, AKeychainThatDoesNotOpenIsSetAsideAndANewOneStarts) {
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"another password",
         [this] {
             // The keychain returned here is a temporary and is gone at the end of the statement;
             // only the file stays behind, sealed with a password the agent does not use.
             ASSERT_TRUE(
                 platform::Keychain::create(keychainFolder(), "stovari.keychain", "another"));
         },
         "it does not open with its password"},
        {"no keychain at all", [this] { writeFile(keychainFile(), "damaged"); },
         "it is no keychain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, otherwise the file set aside by the case before
        // would be counted too.
        std::filesystem::remove_all(keychainFolder());
        std::filesystem::create_directories(keychainFolder());
        // The mode of a folder made by create_directories depends on the umask; this sets the 0700
        // that the agent gives its own folder.
        chmod(keychainFolder().c_str(), 0700);
        c.plant();
        // Read before the import, because the import moves the planted file away.
        const std::string before = readFile(keychainFile());

        std::string log = testing_support::capturedLog([&] { importIdentity("client-1"); });
        EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-1"});
        // The listing above runs outside the capture, so this counts the warnings of the import
        // alone.
        EXPECT_EQ(testing_support::occurrences(log, "[WARN] [ApplicationKeychain]"), 1u) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        // The old file is kept beside the new one, under a dated name.
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(keychainFolder()))
            if (entry.path().filename().string().starts_with("stovari.keychain.unreadable-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        // Byte for byte the planted file: setting it aside must not rewrite it.
        EXPECT_EQ(readFile(aside[0]), before);
    }
}

TEST_F(IdentityStoreTest, ClientRecordIsStoredReplacedRestoredAndRemoved) {
    // Looking for a record makes no keychain; storing one does.
    EXPECT_FALSE(records.restoreClientWithName("user"));
    EXPECT_FALSE(std::filesystem::exists(keychainFile()));
    auto client = STVClientImpl::create("user", "client-1", "account-1");
    ASSERT_TRUE(records.storeClient(client));
    // Same name, new id: the second store has to replace the first record, while "other" below
    // must get a record of its own.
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
    // The record is a generic password filed under the client's name, so it can be deleted here
    // directly in the keychain, past the repository.
    ASSERT_TRUE(keychain->deleteGenericPasswords("user", "com.stovari.Stovari"));
    EXPECT_FALSE(records.restoreClientWithName("user"));
    // Stored again so that the repository's own removal has something to remove.
    ASSERT_TRUE(records.storeClient(client));

    EXPECT_TRUE(records.removeStoredClientWithName("user"));
    EXPECT_FALSE(records.restoreClientWithName("user"));
    EXPECT_TRUE(records.restoreClientWithName("other"));
    // A missing name or client is answered with false or nothing, and is no error that throws.
    EXPECT_FALSE(records.restoreClientWithName(std::nullopt));
    EXPECT_FALSE(records.removeStoredClientWithName(std::nullopt));
    EXPECT_FALSE(records.storeClient(nullptr));
}

TEST_F(IdentityStoreTest, RecordDataThatIsNotAClientGivesNone) {
    auto archive = [](const Value& value) { return *platform::plist::toBinary(value); };
    const Value full = Value::dictionary(
        {{"kClientNameKey", "user"}, {"kClientIdKey", "c"}, {"kAccountIdKey", "a"}});
    // The cases go from data that cannot be decoded to archives that decode well but hold the
    // wrong thing: "damaged" is a valid archive cut after 20 bytes, and "number id" has all three
    // keys with a 7 where a text belongs.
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
    // Compares the bytes, so a renamed key, an extra key or another value type in the written
    // record would show here.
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
    // The whole common name has to match; "client" is only the beginning of the stored ones.
    EXPECT_FALSE(certificates.copyIdentityForClientId("client"));
    EXPECT_FALSE(certificates.copyIdentityForClientId(std::nullopt));

    // Another client's id protects an identity from removal.
    EXPECT_FALSE(certificates.removeIdentity(first, "client-2"));
    // Two for client-1 and one each for client-2 and client-3: the refused removal took nothing.
    EXPECT_EQ(storedCommonNames().size(), 4u);

    certificates.removeAllIdentitiesExeptIdentityForClientId("client-1");
    EXPECT_EQ(storedCommonNames(), (std::vector<std::string>{"client-1", "client-1"}));
    // Takes just the certificate that was looked up. The other one with the same common name
    // stays, so removal goes by the identity and not by its name.
    EXPECT_TRUE(certificates.removeIdentity(first, "client-1"));
    // Without an id there is no protection to pass; this fails because the identity is already
    // gone.
    EXPECT_FALSE(certificates.removeIdentity(first));
    EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-1"});

    importIdentity("client-2");
    certificates.removeAllIdentitiesForClientId("client-1");
    EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-2"});
    // With no id there is nothing to spare, so this call empties the keychain, whereas the lookup
    // above simply finds nothing without an id.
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
        // Made anew for each case, so that the code left by an earlier one cannot satisfy the
        // check.
        STVError error;
        EXPECT_FALSE(certificates.storeIdentityFromPKCS12Data(c.data, passPhrase(), &error))
            << c.what;
        EXPECT_EQ(error, clientErrorWithCode(2)) << c.what;
    }
    EXPECT_TRUE(storedCommonNames().empty());
}

}  // namespace

namespace {

// The keychain in a session whose bus offers a secret store.
class KeychainWithSecretStoreTest : public IdentityStoreTest {
  protected:
    // The base fixture is complete before this runs, so environment() can be used. The address
    // must be set before the test body first opens a keychain.
    KeychainWithSecretStoreTest() : service(bus.address()) {
        environment().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    }

    // Learns the kind from the file without being given a password; the result argument is filled
    // but not looked at.
    std::optional<platform::Keychain::PasswordKind> kind() {
        platform::Keychain::OpenResult result;
        return platform::Keychain::passwordKind(keychainFolder(), "stovari.keychain", &result);
    }
    // A keychain sealed as the agent seals it, and the password it is sealed with in the store.
    void plantStoredKeychain(const std::string& secret) {
        std::filesystem::create_directories(keychainFolder());
        chmod(keychainFolder().c_str(), 0700);
        // Only the file is made here. A test that wants the password to be found calls storeSecret
        // with the same text as well.
        ASSERT_TRUE(platform::Keychain::create(keychainFolder(), "stovari.keychain", secret,
                                               platform::Keychain::PasswordKind::Stored));
    }
    void storeSecret(const std::string& secret) {
        // The agent has to search by these same two attributes: once unlocked, the store hands it
        // the secret filed here.
        ASSERT_EQ(
            platform::SecretStore(bus.address())
                .store("label",
                       {{"application", "com.stovari.Stovari"}, {"purpose", "keychain-password"}},
                       secret),
            platform::SecretStore::Status::Found);
    }

    // The order of these two matters: the service connects to the bus, so the bus is built first
    // and destroyed last.
    testsupport::PrivateSessionBus bus;
    testsupport::StandInSecretService service;
};

TEST_F(KeychainWithSecretStoreTest, ANewKeychainIsSealedWithARandomPasswordKeptInTheStore) {
    importIdentity("client-1");
    ASSERT_EQ(service.secrets().size(), 1u);
    const std::string secret = service.secrets()[0];
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
    EXPECT_EQ(kind(), platform::Keychain::PasswordKind::Stored);
    // The built-in password must not open the file, or the random one would protect nothing.
    EXPECT_FALSE(platform::Keychain::open(keychainFolder(), "stovari.keychain",
                                          STVKeychainSettings::keychainPassword()));
    EXPECT_TRUE(platform::Keychain::open(keychainFolder(), "stovari.keychain", secret));
    EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-1"});
    // Opening the keychain again used the stored secret and did not add a second one.
    EXPECT_EQ(service.secrets().size(), 1u);
}

TEST_F(KeychainWithSecretStoreTest, AKeychainOfTheBuiltInPasswordMovesToTheStoresAndKeepsItsItems) {
    // As an earlier version, or a session without a store, made it.
    std::filesystem::create_directories(keychainFolder());
    chmod(keychainFolder().c_str(), 0700);
    // Created without a kind, unlike plantStoredKeychain, and with the built-in password.
    auto old = platform::Keychain::create(keychainFolder(), "stovari.keychain",
                                          STVKeychainSettings::keychainPassword());
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->addGenericPassword("user", "com.stovari.Stovari", "record", std::nullopt));
    // Lets go of the test's own handle, so that the next call works from the file.
    old.reset();

    auto keychain = copyApplicationKeychain();
    ASSERT_TRUE(keychain);
    EXPECT_EQ(keychain->genericPassword("user", "com.stovari.Stovari"), "record");
    EXPECT_EQ(kind(), platform::Keychain::PasswordKind::Stored);
    ASSERT_EQ(service.secrets().size(), 1u);
    // Opened directly with the secret from the store, which shows that the file on disk was
    // resealed with its items, not just the keychain in memory.
    auto reopened =
        platform::Keychain::open(keychainFolder(), "stovari.keychain", service.secrets()[0]);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->genericPassword("user", "com.stovari.Stovari"), "record");
}

TEST_F(KeychainWithSecretStoreTest, WhileTheStoreIsLockedTheKeychainIsLeftAlone) {
    plantStoredKeychain("kept secret");
    storeSecret("kept secret");
    const std::string before = readFile(keychainFile());
    service.setLocked(true);

    std::string log = testing_support::capturedLog([&] {
        // Two failed attempts, yet one warning is expected below: the repeated one stays quiet.
        EXPECT_FALSE(copyApplicationKeychain());
        EXPECT_FALSE(copyApplicationKeychain());
    });
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] [ApplicationKeychain]"), 1u) << log;
    EXPECT_NE(log.find("locked"), std::string::npos) << log;
    // A locked store may open again later, so the file is neither set aside nor replaced, and it
    // opens once the lock is lifted.
    EXPECT_EQ(readFile(keychainFile()), before);

    service.setLocked(false);
    EXPECT_TRUE(copyApplicationKeychain());
}

TEST_F(KeychainWithSecretStoreTest, AKeychainWhosePasswordLeftTheStoreIsSetAside) {
    // No storeSecret follows: the file says its password is in the store, but the store has none.
    plantStoredKeychain("forgotten secret");
    std::string log = testing_support::capturedLog([&] { importIdentity("client-1"); });
    EXPECT_NE(log.find("no longer in the session's secret store"), std::string::npos) << log;
    EXPECT_EQ(storedCommonNames(), std::vector<std::string>{"client-1"});
    EXPECT_EQ(kind(), platform::Keychain::PasswordKind::Stored);
    // The one secret belongs to the new keychain that took the place of the old one.
    EXPECT_EQ(service.secrets().size(), 1u);
}

}  // namespace
