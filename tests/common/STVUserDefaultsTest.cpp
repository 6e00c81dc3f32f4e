/*
 * Tests a store of settings kept in a property list file, from reading it to saving it and
 * refusing links. A store reads its file when it is made and answers from memory after that:
 * stored values first, then registered fallbacks, then null. `synchronize()` writes all stored
 * values back as a whole, and the destructor saves as well, so the moment a store goes out of
 * scope matters to several tests. What would change the whole process, such as a file-size limit
 * or another user id, is done in a child process.
 */
#include "common/STVUserDefaults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "platform/PropertyList.h"

namespace plist = platform::plist;
using platform::Value;
using testing_support::runInChild;
using testing_support::SandboxTest;

namespace {

// Serves as both the user and the group id of an unprivileged process.
constexpr uid_t kNobody = 65534;

class STVUserDefaultsTest : public SandboxTest {
  protected:
    // The folder "prefs" does not exist at first, so a test that saves without writing a file
    // beforehand also has the store make the folder.
    std::string preferencesPath() const { return tmp() + "/prefs/com.example.plist"; }
    // Writes the file without going through a store, to set up a beginning state or to play
    // another program. A value that cannot be turned into XML throws here.
    static void writeValue(const std::string& path, const Value& value) {
        writeFile(path, plist::toXml(value).value());
    }
};

TEST_F(STVUserDefaultsTest, AStoreOnAMissingFileIsEmptyAndSynchronizeMakesTheFile) {
    STVUserDefaults store(preferencesPath());
    EXPECT_TRUE(store.objectForKey("LoggedIn").isNull());
    ASSERT_TRUE(store.synchronize());
    // A store without values still writes a file, which holds an empty dictionary.
    EXPECT_EQ(plist::readFile(preferencesPath()), Value::dictionary({}));
    // The folder it had to make is private.
    struct stat folder {};
    ASSERT_EQ(stat((tmp() + "/prefs").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// Removing a stored value uncovers the fallback instead of leaving null, whether the value was set
// in memory or came from the file.
TEST_F(STVUserDefaultsTest, StoredValuesWinOverFallbacksUntilRemoved) {
    writeValue(preferencesPath(), Value::dictionary({{"fromFile", "x"}}));
    STVUserDefaults store(preferencesPath());
    store.registerDefaults({{"limit", 40}, {"fromFile", "fallback"}});
    EXPECT_EQ(store.objectForKey("limit"), Value(40));
    store.setObject(60, "limit");
    EXPECT_EQ(store.objectForKey("limit"), Value(60));
    store.removeObjectForKey("limit");
    EXPECT_EQ(store.objectForKey("limit"), Value(40));

    EXPECT_EQ(store.objectForKey("fromFile"), Value("x"));
    store.removeObjectForKey("fromFile");  // removed in memory only: the fallback shows
    EXPECT_EQ(store.objectForKey("fromFile"), Value("fallback"));

    // Registering an empty set takes nothing back: the fallback of 40 still answers below.
    store.registerDefaults({});
    store.setObject(Value(), "limit");  // a null value is not stored
    EXPECT_EQ(store.objectForKey("limit"), Value(40));
}

// A long file is replaced by a much shorter one. If the old end stayed behind the new text, the
// file could no longer be read as the two values expected here.
TEST_F(STVUserDefaultsTest, SavingShorterValuesLeavesExactlyTheNewValues) {
    Value::Dictionary many;
    for (int i = 0; i < 200; ++i) many["key" + std::to_string(i)] = std::string(50, 'v');
    writeValue(preferencesPath(), Value(many));
    ASSERT_EQ(chmod(preferencesPath().c_str(), 0600), 0);

    STVUserDefaults store(preferencesPath());
    // Begins at 1, so that "key0" stays and shows that values which came from the file are written
    // back too.
    for (int i = 1; i < 200; ++i) store.removeObjectForKey("key" + std::to_string(i));
    store.setObject(Value::array({true, 2.5}), "list");
    ASSERT_TRUE(store.synchronize());

    EXPECT_EQ(
        plist::readFile(preferencesPath()),
        Value::dictionary({{"key0", std::string(50, 'v')}, {"list", Value::array({true, 2.5})}}));
    EXPECT_TRUE(readFile(preferencesPath()).starts_with("<?xml"));
    struct stat file {};
    ASSERT_EQ(stat(preferencesPath().c_str(), &file), 0);
    // The mode was 0600 before the save; a file put in its place must not be open to more users.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
}

// The store does not look at the file again before it saves, and it writes its whole dictionary.
// Both the changed "LoggedIn" and the added "Other" are therefore gone.
TEST_F(STVUserDefaultsTest, AChangeByAnotherProgramIsLostAtTheNextSynchronize) {
    writeValue(preferencesPath(), Value::dictionary({{"LoggedIn", "Yes"}}));
    STVUserDefaults store(preferencesPath());
    writeValue(preferencesPath(), Value::dictionary({{"LoggedIn", "No"}, {"Other", 1}}));
    EXPECT_EQ(store.objectForKey("LoggedIn"), Value("Yes"));
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(plist::readFile(preferencesPath()), Value::dictionary({{"LoggedIn", "Yes"}}));
}

// Saving what the file holds already is no write: no new file is renamed into its place.
TEST_F(STVUserDefaultsTest, SynchronizeRewritesTheFileOnlyWhenItWouldChange) {
    // Gives the file's inode number, or 0 when there is no file. A save that renames a new file
    // into place changes the number, while a skipped save keeps it.
    auto inode = [&] {
        struct stat facts {};
        return stat(preferencesPath().c_str(), &facts) == 0 ? facts.st_ino : 0;
    };
    STVUserDefaults store(preferencesPath());
    store.setObject("Yes", "LoggedIn");
    ASSERT_TRUE(store.synchronize());
    const auto written = inode();
    ASSERT_NE(written, 0u);
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(inode(), written);
    store.setObject("No", "LoggedIn");
    ASSERT_TRUE(store.synchronize());
    // The old file still exists while the new one is written beside it, so the two cannot share a
    // number and the comparison is reliable.
    EXPECT_NE(inode(), written);
    EXPECT_EQ(plist::readFile(preferencesPath()), Value::dictionary({{"LoggedIn", "No"}}));
}

TEST_F(STVUserDefaultsTest, AFailedSaveIsReportedAlsoForAnExistingFile) {
    writeValue(preferencesPath(), Value::dictionary({{"LoggedIn", "Yes"}}));
    std::string before = readFile(preferencesPath());
    // A file-size limit makes the write fail even for root.
    int saved = runInChild([&] {
        // By default this signal ends a process that passes its file-size limit. Ignored, it lets
        // the write fail with an error that the store can report.
        signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes are far less than the value of 1000 characters needs. The limit would hold
        // for the rest of the process, hence the child.
        rlimit small{16, 16};
        setrlimit(RLIMIT_FSIZE, &small);
        STVUserDefaults store(preferencesPath());
        store.setObject(std::string(1000, 'x'), "account.dat");
        return store.synchronize() ? 1 : 0;
    });
    EXPECT_EQ(saved, 0);
    // The store in the child also tried to save when it was destroyed, and the old file must have
    // survived that attempt too.
    EXPECT_EQ(readFile(preferencesPath()), before);
}

TEST_F(STVUserDefaultsTest, DestructionSaves) {
    {
        // The inner block ends the store's life before the file is read, without any call of
        // `synchronize()`.
        STVUserDefaults store(preferencesPath());
        store.setObject("Yes", "LoggedIn");
    }
    EXPECT_EQ(plist::readFile(preferencesPath()), Value::dictionary({{"LoggedIn", "Yes"}}));
}

TEST_F(STVUserDefaultsTest, ThePerUserFileIsNamedAfterTheBundleIdentifier) {
    environment().set("XDG_CONFIG_HOME", tmp() + "/config");
    EXPECT_EQ(STVUserDefaults().filePath(),
              tmp() + "/config/Stovari/com.stovari.StovariAgent.plist");
    // The identifier is shared by all stores of the process, so it is put back as soon as the path
    // has been taken. Otherwise later tests would use another file.
    STVUserDefaults::setBundleIdentifier("com.example.drive");
    std::string drivePath = STVUserDefaults().filePath();
    STVUserDefaults::setBundleIdentifier("com.stovari.StovariAgent");
    EXPECT_EQ(drivePath, tmp() + "/config/Stovari/com.example.drive.plist");
}

// A missing file is judged by the nearest folder that exists. A path that leads through a regular
// file, as for `unreachable`, can never get its folder and so is not writeable.
TEST_F(STVUserDefaultsTest, PermissionsAreAnsweredForTheFileOrItsFolder) {
    std::string readOnly = tmp() + "/open/read-only.plist";
    std::string writeOnly = tmp() + "/open/write-only.plist";
    writeFile(readOnly, "");
    writeFile(writeOnly, "");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(chmod(writeOnly.c_str(), 0222), 0);
    ASSERT_EQ(chmod((tmp() + "/open").c_str(), 0777), 0);
    // The sandbox folder has to be open to other users, or the child below could not even reach
    // the files it asks about.
    ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);

    // Kept alive while asked: a store saves when it goes, which would make the missing file.
    STVUserDefaults missing(tmp() + "/open/missing.plist");
    // Missing folders are made by synchronize(): the nearest existing one counts.
    STVUserDefaults inMissingFolder(tmp() + "/open/absent/missing.plist");
    STVUserDefaults unreachable(readOnly + "/missing.plist");
    STVUserDefaults readOnlyStore(readOnly);
    STVUserDefaults writeOnlyStore(writeOnly);
    EXPECT_TRUE(missing.isReadableAndWriteable());
    EXPECT_TRUE(inMissingFolder.isWriteable());
    EXPECT_FALSE(unreachable.isWriteable());
    EXPECT_TRUE(readOnlyStore.isReadable());

    // For an ordinary user the file modes themselves give the answers, so no change of user is
    // needed and the test ends here.
    if (geteuid() != 0) {
        EXPECT_FALSE(readOnlyStore.isReadableAndWriteable());
        EXPECT_FALSE(writeOnlyStore.isReadable());
        return;
    }
    // Root may write anything: ask as a user who may not.
    int answers = runInChild([&] {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. The change cannot be undone, so it is made in a child.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 99;
        // Each wrong answer sets a bit of its own, so 0 means that all three were right, and a
        // result such as 5 tells that the first and the third were wrong. The stores were made as
        // root, so they have to check the rights when asked.
        return (readOnlyStore.isReadableAndWriteable() ? 1 : 0) |
               (writeOnlyStore.isReadable() ? 2 : 0) | (missing.isReadableAndWriteable() ? 0 : 4);
    });
    EXPECT_EQ(answers, 0);
}

TEST_F(STVUserDefaultsTest, DescriptionNamesClassAddressAndValues) {
    STVUserDefaults store(preferencesPath());
    store.setObject("Yes", "LoggedIn");
    // The address differs from run to run, so just its form is matched.
    EXPECT_TRUE(std::regex_match(
        store.description(), std::regex(R"(STVUserDefaults, 0x[0-9a-f]+, \{LoggedIn = "Yes"\})")))
        << store.description();
}

// Each thread uses keys of its own, such as "2.150", so no value is overwritten by another thread:
// 4 threads with 200 keys give 800. Each also saves four times, at 0, 50, 100 and 150, while the
// others are changing values.
TEST_F(STVUserDefaultsTest, OneStoreServesSeveralThreads) {
    STVUserDefaults store(preferencesPath());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                std::string key = std::to_string(t) + "." + std::to_string(i);
                store.setObject(i, key);
                store.objectForKey(key);
                if (i % 50 == 0) store.synchronize();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The saves inside the threads may each miss later changes, so one more is made after all have
    // ended.
    ASSERT_TRUE(store.synchronize());
    auto saved = plist::readFile(preferencesPath());
    ASSERT_TRUE(saved && saved->isDictionary());
    EXPECT_EQ(saved->asDictionary()->size(), 800u);
}

}  // namespace

// A refusing store acts as if the linked file held nothing, and its save fails and leaves the
// target alone. A following store reads and writes the target and keeps the link itself, instead
// of putting a plain file in its place.
TEST_F(STVUserDefaultsTest, AStoreThatRefusesLinksNeitherReadsNorWritesThroughOne) {
    const std::string target = tmp() + "/target.plist";
    struct Case {
        STVUserDefaults::Links links;
        bool followed;
    } cases[] = {{STVUserDefaults::Links::Follow, true}, {STVUserDefaults::Links::Refuse, false}};
    std::filesystem::create_directories(tmp() + "/prefs");
    std::filesystem::create_symlink(target, preferencesPath());
    for (const auto& c : cases) {
        // Each round begins with the old value again, because the following store has just changed
        // it.
        writeValue(target, Value::dictionary({{"key", "old"}}));
        STVUserDefaults store(preferencesPath(), c.links);
        EXPECT_EQ(store.objectForKey("key"), c.followed ? Value("old") : Value());
        store.setObject("new", "key");
        EXPECT_EQ(store.synchronize(), c.followed);
        EXPECT_EQ(plist::readFile(target),
                  Value::dictionary({{"key", c.followed ? "new" : "old"}}));
        EXPECT_TRUE(std::filesystem::is_symlink(preferencesPath()));
    }
}
