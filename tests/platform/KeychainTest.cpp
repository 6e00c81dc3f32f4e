/*
 * Drives the keychain through its file: the tests create it in a private folder, change it through
 * one object, then open it again or read the raw bytes to see what was really stored. Opening
 * gives an object or null, with the reason in an OpenResult: Missing for no file, Refused for a
 * wrong password or altered content, Failed for a link or a folder that others may write. Several
 * objects can work on the same file, so changes made through one must show up in another.
 */
#include "platform/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "support/TestPKCS12.h"

using platform::Keychain;

namespace {

const std::string kName = "test.keychain";
const std::string kPassword = "correcthorse";

class KeychainTest : public testing_support::SandboxTest {
  protected:
    // Creating and opening are refused in a folder that others may write, so the mode is set here
    // rather than left to the folder's default.
    KeychainTest() { chmod(folder_.path().c_str(), 0700); }

    std::string folder() const { return folder_.path(); }
    std::string file() const { return folder_ / kName; }
    std::string bytes() const { return readFile(file()); }
    std::unique_ptr<Keychain> open(const std::string& password = kPassword,
                                   Keychain::OpenResult* result = nullptr) const {
        return Keychain::open(folder(), kName, password, result);
    }
    static std::vector<std::string> commonNames(const Keychain& keychain) {
        std::vector<std::string> names;
        for (const auto& identity : keychain.identities()) names.push_back(identity->commonName());
        return names;
    }

  private:
    testing_support::TemporaryFolder folder_;
};

TEST_F(KeychainTest, ItemsSurviveReopeningAndNothingReadableIsInTheFile) {
    auto created = Keychain::create(folder(), kName, kPassword);
    ASSERT_TRUE(created);
    struct stat facts {};
    ASSERT_EQ(stat(file().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);

    // The length is given because the name holds a zero byte: 4 + 1 + 1 + 4 = 10. Without it the
    // string would end after five bytes.
    const std::string account("user\xff\x00name", 10);  // account names are bytes
    ASSERT_TRUE(created->importPKCS12(testsupport::makePKCS12("client-one", "pass"), "pass",
                                      Keychain::Access{"Certificate", {"/usr/lib/a"}}));
    ASSERT_TRUE(created->importPKCS12(testsupport::makePKCS12("client-two", ""), "", std::nullopt));
    ASSERT_TRUE(created->addGenericPassword(account, "svc", "secret-record-data", std::nullopt));
    ASSERT_TRUE(created->addGenericPassword("other", "svc", "second", std::nullopt));
    // Drops the object that added the items, so what follows can come only from the file.
    created.reset();

    Keychain::OpenResult result;
    auto reopened = open(kPassword, &result);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(result, Keychain::OpenResult::Opened);
    EXPECT_EQ(commonNames(*reopened), (std::vector<std::string>{"client-one", "client-two"}));
    for (const auto& identity : reopened->identities())
        EXPECT_EQ(X509_check_private_key(identity->certificate(), identity->privateKey()), 1);
    EXPECT_EQ(reopened->genericPassword(account, "svc"), "secret-record-data");
    EXPECT_EQ(reopened->genericPassword("other", "svc"), "second");
    // The first four bytes of the stored account match nothing: names are compared whole, and
    // account and service must both fit.
    EXPECT_EQ(reopened->genericPassword("user", "svc"), std::nullopt);
    EXPECT_EQ(reopened->genericPassword(account, "other"), std::nullopt);

    std::string raw = bytes();
    for (const char* visible : {"client-one", "secret-record-data", "svc", "Certificate"})
        EXPECT_EQ(raw.find(visible), std::string::npos) << visible;
}

TEST_F(KeychainTest, WrongPasswordOrDamageRefusesAndLeavesTheFileAsItWas) {
    ASSERT_TRUE(Keychain::create(folder(), kName, kPassword));
    const std::string original = bytes();

    Keychain::OpenResult result;
    EXPECT_FALSE(open("wrong", &result));
    EXPECT_EQ(result, Keychain::OpenResult::Refused);
    // Creating over an existing file must not replace it when the password does not open it.
    EXPECT_FALSE(Keychain::create(folder(), kName, "wrong"));
    EXPECT_EQ(bytes(), original);

    // Any changed byte, header or ciphertext, fails the authentication.
    for (size_t at : {size_t{9}, size_t{20}, original.size() - 20, original.size() - 1}) {
        std::string damaged = original;
        // Flipping the lowest bit surely changes the byte, and each round starts from the
        // original, so exactly one byte is wrong.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        writeFile(file(), damaged);
        EXPECT_FALSE(open(kPassword, &result)) << at;
        EXPECT_EQ(result, Keychain::OpenResult::Refused) << at;
        EXPECT_EQ(bytes(), damaged);
    }
    writeFile(file(), original);
    EXPECT_TRUE(open());
}

TEST_F(KeychainTest, MissingFileAndUnsafePlaces) {
    Keychain::OpenResult result;
    EXPECT_FALSE(open(kPassword, &result));
    EXPECT_EQ(result, Keychain::OpenResult::Missing);

    // A link at the file's name is never followed, neither to read nor to create.
    testing_support::TemporaryFolder elsewhere;
    // A keychain with the right name and password lies behind the link, so a failure to open it
    // through file() is due to the link alone.
    ASSERT_TRUE(Keychain::create(elsewhere.path(), kName, kPassword));
    chmod(elsewhere.path().c_str(), 0700);
    std::filesystem::create_symlink(elsewhere / kName, file());
    EXPECT_FALSE(open(kPassword, &result));
    EXPECT_EQ(result, Keychain::OpenResult::Failed);
    EXPECT_FALSE(Keychain::create(folder(), kName, kPassword));
    std::filesystem::remove(file());

    // Nor is a folder that others may write used.
    chmod(folder().c_str(), 0770);
    EXPECT_FALSE(Keychain::create(folder(), kName, kPassword));
    chmod(folder().c_str(), 0700);
    ASSERT_TRUE(Keychain::create(folder(), kName, kPassword));
    chmod(folder().c_str(), 0707);
    EXPECT_FALSE(open(kPassword, &result));
    EXPECT_EQ(result, Keychain::OpenResult::Failed);
    chmod(folder().c_str(), 0700);

    // A mode widened by someone is narrowed again at the next use.
    chmod(file().c_str(), 0644);
    EXPECT_TRUE(open());
    struct stat facts {};
    ASSERT_EQ(stat(file().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

TEST_F(KeychainTest, ImportRefusesWhatIsNoIdentityAndStoresEachOnce) {
    auto keychain = Keychain::create(folder(), kName, kPassword);
    ASSERT_TRUE(keychain);
    const std::string container = testsupport::makePKCS12("client", "right");
    // An empty container is turned down even with the right password, so it would make the next
    // check worthless.
    ASSERT_FALSE(container.empty());
    EXPECT_FALSE(keychain->importPKCS12(container, "wrong", std::nullopt));
    EXPECT_FALSE(keychain->importPKCS12("not a container", "right", std::nullopt));
    EXPECT_FALSE(keychain->importPKCS12("", "right", std::nullopt));
    EXPECT_TRUE(keychain->identities().empty());

    EXPECT_TRUE(keychain->importPKCS12(container, "right", std::nullopt));
    // A second import of the same identity succeeds without adding it: the list below still holds
    // one client.
    EXPECT_TRUE(keychain->importPKCS12(container, "right", std::nullopt));
    EXPECT_EQ(commonNames(*keychain), std::vector<std::string>{"client"});
}

TEST_F(KeychainTest, DeletionAndReplacementTouchOnlyTheirItems) {
    auto keychain = Keychain::create(folder(), kName, kPassword);
    ASSERT_TRUE(keychain);
    ASSERT_TRUE(keychain->importPKCS12(testsupport::makePKCS12("a", "p"), "p", std::nullopt));
    ASSERT_TRUE(keychain->importPKCS12(testsupport::makePKCS12("b", "p"), "p", std::nullopt));
    // The list is taken before the deletion and its first element stays usable afterwards, so it
    // can be offered a second time, when the keychain no longer has it and answers false.
    auto identities = keychain->identities();
    ASSERT_EQ(identities.size(), 2u);

    EXPECT_TRUE(keychain->deleteIdentity(*identities[0]));
    EXPECT_FALSE(keychain->deleteIdentity(*identities[0]));
    EXPECT_EQ(commonNames(*keychain), std::vector<std::string>{"b"});

    EXPECT_FALSE(keychain->replaceGenericPassword("user", "svc", "x"));
    ASSERT_TRUE(keychain->addGenericPassword("user", "svc", "1", std::nullopt));
    // Two items may share account and service. The lookup after the deletion would find a leftover
    // if only one of the two were removed, while the item of the service "other" has to stay.
    ASSERT_TRUE(keychain->addGenericPassword("user", "svc", "2", std::nullopt));
    ASSERT_TRUE(keychain->addGenericPassword("user", "other", "3", std::nullopt));
    EXPECT_TRUE(keychain->replaceGenericPassword("user", "svc", "new"));
    EXPECT_EQ(keychain->genericPassword("user", "svc"), "new");
    EXPECT_TRUE(keychain->deleteGenericPasswords("user", "svc"));
    EXPECT_EQ(keychain->genericPassword("user", "svc"), std::nullopt);
    EXPECT_EQ(keychain->genericPassword("user", "other"), "3");
    EXPECT_EQ(commonNames(*keychain), std::vector<std::string>{"b"});
}

// Four writers add ten items each, 40 in all. A writer that saved just the items it knew from its
// own opening would wipe out what others added since, and the final lookups would miss them.
TEST_F(KeychainTest, ChangesFromManyUsersAtOnceAreAllKept) {
    ASSERT_TRUE(Keychain::create(folder(), kName, kPassword));
    constexpr int kWriters = 4;
    constexpr int kItemsEach = 10;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        // writer is captured by value because the loop goes on changing it while the thread runs.
        writers.emplace_back([this, writer] {
            // Each writer opens the file as a program of its own would.
            auto keychain = open();
            // A fatal failure leaves just this lambda; the other writers go on, and the lookups at
            // the end report the items that were not added.
            ASSERT_TRUE(keychain);
            for (int item = 0; item < kItemsEach; ++item)
                EXPECT_TRUE(keychain->addGenericPassword(
                    std::to_string(writer) + "/" + std::to_string(item), "svc", "data",
                    std::nullopt));
        });
    }
    for (auto& writer : writers) writer.join();
    auto keychain = open();
    ASSERT_TRUE(keychain);
    for (int writer = 0; writer < kWriters; ++writer)
        for (int item = 0; item < kItemsEach; ++item)
            EXPECT_EQ(keychain->genericPassword(std::to_string(writer) + "/" + std::to_string(item),
                                                "svc"),
                      "data");
}

TEST_F(KeychainTest, AFileMadeAgainByAnotherUserOfItIsFollowed) {
    auto first = Keychain::create(folder(), kName, kPassword);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->addGenericPassword("user", "svc", "old", std::nullopt));
    // Another program removes the file and makes a new one, with a new salt.
    std::filesystem::remove(file());
    auto second = Keychain::create(folder(), kName, kPassword);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->addGenericPassword("user", "svc", "new", std::nullopt));
    // first has the password but was set up for the removed file, so it has to notice the new one
    // and use its salt. Items kept from before would give "old" here.
    EXPECT_EQ(first->genericPassword("user", "svc"), "new");
}

}  // namespace

namespace {

TEST_F(KeychainTest, ANewPasswordSealsTheSameItemsAndTheHeaderTellsItsKind) {
    auto keychain = Keychain::create(folder(), kName, kPassword);
    ASSERT_TRUE(keychain);
    ASSERT_TRUE(keychain->addGenericPassword("user", "svc", "record", std::nullopt));
    Keychain::OpenResult result;
    // The kind is read without a password. create was not told a kind, and Fixed is what it wrote.
    EXPECT_EQ(Keychain::passwordKind(folder(), kName, &result), Keychain::PasswordKind::Fixed);
    EXPECT_EQ(result, Keychain::OpenResult::Opened);

    ASSERT_TRUE(keychain->changePassword("stored secret", Keychain::PasswordKind::Stored));
    // The object that changed the password goes on working with the new one and needs no
    // reopening.
    EXPECT_EQ(keychain->genericPassword("user", "svc"), "record");
    EXPECT_EQ(Keychain::passwordKind(folder(), kName, &result), Keychain::PasswordKind::Stored);
    EXPECT_FALSE(open(kPassword));
    auto reopened = open("stored secret");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->kind(), Keychain::PasswordKind::Stored);
    EXPECT_EQ(reopened->genericPassword("user", "svc"), "record");

    // The kind is authenticated: a header that claims the other kind does not open.
    std::string flipped = bytes();
    // Only this header byte changes; password and ciphertext are still right, so the refusal comes
    // from the header's part in the authentication.
    flipped[7] = '\1';
    writeFile(file(), flipped);
    EXPECT_FALSE(open("stored secret", &result));
    EXPECT_EQ(result, Keychain::OpenResult::Refused);
    // An object whose password no longer opens the file cannot change it.
    EXPECT_FALSE(reopened->changePassword("third", Keychain::PasswordKind::Fixed));
    EXPECT_EQ(bytes(), flipped);
}

TEST_F(KeychainTest, WhatIsNoKeychainIsToldFromTheHeaderAndCanBeSetAside) {
    Keychain::OpenResult result;
    EXPECT_FALSE(Keychain::passwordKind(folder(), kName, &result));
    EXPECT_EQ(result, Keychain::OpenResult::Missing);
    // The contents are 0, 6 and 68 bytes long. The explicit 8 keeps the zero byte and the one
    // after it; without it the string would stop after six.
    for (const std::string& content : {std::string(), std::string("STVKCH"),
                                       std::string("STVKCH\0\7", 8) + std::string(60, 'x')}) {
        writeFile(file(), content);
        EXPECT_FALSE(Keychain::passwordKind(folder(), kName, &result));
        EXPECT_EQ(result, Keychain::OpenResult::Refused) << content.size();
    }

    // The loop's last content, the 68 bytes, is still in place and is what gets set aside.
    const std::string damaged = bytes();
    writeFile(folder() + "/taken", "other");
    // A name already in use is refused rather than overwritten, and the keychain file stays where
    // it is for the next call.
    EXPECT_FALSE(Keychain::setAside(folder(), kName, "taken"));
    EXPECT_TRUE(Keychain::setAside(folder(), kName, kName + ".aside"));
    EXPECT_EQ(readFile(folder() + "/" + kName + ".aside"), damaged);
    EXPECT_EQ(readFile(folder() + "/taken"), "other");
    // The file was moved, not copied: its old name now gives Missing, no longer Refused.
    EXPECT_FALSE(Keychain::passwordKind(folder(), kName, &result));
    EXPECT_EQ(result, Keychain::OpenResult::Missing);
}

}  // namespace
