#include "pane/STVSupportBundle.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "ChildProcess.h"
#include "ClosedLoopbackURL.h"
#include "TestEnvironment.h"
#include "common/STVStovariTools.h"
#include "common/UTCLogger.h"
#include "common/database/UserDatabaseRoom.h"
#include "platform/PropertyList.h"
#include "support/ListedMountTable.h"

namespace {

namespace fs = std::filesystem;
using testing_support::captureOutput;
using testsupport::ListedMountTable;

class STVSupportBundleTest : public testing_support::SandboxTest {
  protected:
    STVSupportBundleTest() : mounts_(table_) {
        environment().set("TMPDIR", staging());
        fs::create_directories(staging());
        fs::create_directories(desktop());
        table_->listed = {ListedMountTable::volume(1, volume("A")),
                          ListedMountTable::volume(2, volume("B"))};
    }

    std::string staging() const { return tmp() + "/staging"; }
    std::string desktop() const { return home() + "/Desktop"; }
    std::string volume(const std::string& name) const { return tmp() + "/volumes/" + name; }

    // Asked by the user logged in to the account, or by one logged in to none.
    std::unique_ptr<STVSupportBundle> bundle(const std::string& name,
                                             const std::string& account = kAccount) {
        STVSystemInformation::Sources sources;
        sources.email = "ida@stovari.test";
        sources.accountId = account;
        sources.webSiteURL = panetesting::closedLoopbackURL();
        sources.secureWebSiteURL = panetesting::closedLoopbackURL();
        return STVSupportBundle::bundleWithName(name, sources);
    }

    static constexpr const char* kAccount = "0A1B2C3D-1111-2222-3333-444455556666";
    // A database of `rows` rows named "committed" in the ".stovari" folder of volume A.
    static constexpr const char* kDatabaseName =
        "Stovari-Account-0A1B2C3D-1111-2222-3333-444455556666.db";
    std::string makeDatabase(int rows) {
        const std::string database = volume("A") + "/.stovari/" + kDatabaseName;
        fs::create_directories(volume("A") + "/.stovari");
        captureOutput({"sqlite3", database,
                       "create table files(id integer primary key, name text); "
                       "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                           std::to_string(rows) +
                           ") insert into files select i, 'committed' from n;"});
        return database;
    }
    // The rows of an extracted database, after its integrity check.
    static std::string checkedRows(const std::string& database) {
        return captureOutput({"sqlite3", database,
                              "pragma integrity_check; select count(*) from files where name = "
                              "'committed';"});
    }

    std::shared_ptr<ListedMountTable> table_ = std::make_shared<ListedMountTable>();
    testsupport::ScopedMountTable mounts_;
};

TEST_F(STVSupportBundleTest, TheZipHoldsEverythingGatheredAndNothingElse) {
    const std::string name = kDatabaseName;
    const std::string database = makeDatabase(2);
    writeFile(database + ".backup", "older copy");
    writeFile(volume("B") + "/Stovari-Account-0A1B2C3D-1111-2222-3333-444455556666.db",
              "at the volume's root");
    writeFile(volume("B") + "/unrelated.db", "not ours");

    platform::Value settings =
        platform::Value::Dictionary{{"IOServerURL", platform::Value("https://io.example")},
                                    {"KeychainPassword", platform::Value("keychain secret")},
                                    {"CertificatePassPhrase", platform::Value("phrase secret")}};
    const std::string preferences = home() + "/.config/Stovari/com.stovari.StovariAgent.plist";
    writeFile(preferences, *platform::plist::toXml(settings));
    writeFile(home() + "/.config/Stovari/com.stovari.broken.plist", "KeychainPassword=secret");
    writeFile(
        root() + "/usr/share/stovari/LaunchAgents/com.stovari.agent.plist",
        *platform::plist::toXml(platform::Value::Dictionary{{"Label", platform::Value("a")}}));

    // Where this user's programs log (root's in the system's folder).
    const std::string logs = *getStovariLogFolder();
    writeFile(logs + "/stdoutput-2026-12-14.log", "log line\n");
    writeFile(tmp() + "/private", "someone else's file");
    fs::create_symlink(tmp() + "/private", logs + "/planted.log");
    writeFile(root() + "/var/log/stovari/CrashReports/StovariAgent_1.crash", "system crash");
    writeFile(home() + "/.local/state/Stovari/CrashReports/StovariAgent_1.crash", "user crash");
    writeFile(home() + "/.local/state/Stovari/CrashReports/other.crash", "not ours");

    auto made = bundle("Support");
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isEmpty());
    made->grabAllData();
    EXPECT_FALSE(made->isEmpty());
    made->produceAllData();
    std::string error;
    ASSERT_TRUE(made->archive(&error)) << error;
    made.reset();
    EXPECT_TRUE(fs::is_empty(staging()));  // no staging, report or temporary zip left
    for (const auto& entry : fs::recursive_directory_iterator(tmp())) {
        if (entry.is_symlink()) continue;
        EXPECT_EQ(entry.status().permissions() & fs::perms::others_write, fs::perms::none)
            << entry.path();
    }
    EXPECT_EQ(fs::status(desktop() + "/Support.zip").permissions(), fs::perms(0600));

    const std::string zip = desktop() + "/Support.zip";
    std::string listing = captureOutput({"unzip", "-Z1", zip});
    std::vector<std::string> files;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.back() != '/') files.push_back(line);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {
        "Support/Crash reports/StovariAgent_1.crash",
        "Support/Crash reports/StovariAgent_1.crash-duplicate-0",
        // The volume's path, then the file's name, wherever on the volume it lay.
        "Support/Device databases" + volume("A") + "/" + name,
        "Support/Device databases" + volume("A") + "/" + name + ".backup",
        "Support/Device databases" + volume("B") +
            "/Stovari-Account-0A1B2C3D-1111-2222-3333-444455556666.db",
        "Support/Logs/stdoutput-2026-12-14.log",
        "Support/SystemInformation.txt",
        "Support/User settings" + root() +
            "/usr/share/stovari/LaunchAgents/com.stovari.agent.plist",
        "Support/User settings" + preferences,
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected) << listing;
    EXPECT_NE(listing.find("Support/Device databases/"), std::string::npos);

    std::string report = captureOutput({"unzip", "-p", zip, "Support/SystemInformation.txt"});
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 13) << report;
    // captureOutput drops final line feeds; the file's own size says there is none.
    std::string sizes = captureOutput({"unzip", "-Z", "-l", zip, "Support/SystemInformation.txt"});
    EXPECT_NE(sizes.find(" " + std::to_string(report.size()) + " "), std::string::npos) << sizes;

    std::string copied = captureOutput({"unzip", "-p", zip, "Support/User settings" + preferences});
    EXPECT_NE(copied.find("https://io.example"), std::string::npos);
    EXPECT_EQ(copied.find("secret"), std::string::npos) << copied;

    testing_support::TemporaryFolder out;
    captureOutput({"unzip", "-qq", zip, "-d", out.path()});
    EXPECT_EQ(checkedRows(out.path() + "/Support/Device databases" + volume("A") + "/" + name),
              "ok\n2");
}

// A volume's shared folder holds other users' files at database names too, and anything can
// be as large as its maker likes: only the user's own regular files of a bounded size go in,
// those in his room as well.
TEST_F(STVSupportBundleTest, OnlyTheUsersOwnBoundedDatabaseFilesAreGathered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
    const std::string folder = volume("B") + "/.stovari";
    const std::string room = folder + "/Stovari-0-AAAAAA";
    fs::create_directories(room);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    ASSERT_EQ(chmod(room.c_str(), 0700), 0);
    const std::string prefix = kDatabaseName;
    writeFile(folder + "/" + prefix, "own");
    writeFile(room + "/" + prefix + ".backup", "own, in the room");
    writeFile(folder + "/" + prefix + "-malformed-1", "another user's");
    ASSERT_EQ(chown((folder + "/" + prefix + "-malformed-1").c_str(), 65534, 65534), 0);
    writeFile(folder + "/" + prefix + "-malformed-2", "");
    fs::resize_file(folder + "/" + prefix + "-malformed-2",
                    STVSupportBundle::kLargestDatabaseFile + 1);

    auto made = bundle("Support");
    ASSERT_NE(made, nullptr);
    made->grabAllData();
    std::string error;
    ASSERT_TRUE(made->archive(&error)) << error;
    made.reset();
    std::string listing = captureOutput({"unzip", "-Z1", desktop() + "/Support.zip"});
    std::set<std::string> databases;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.find(".db") != std::string::npos) databases.insert(line);
    }
    const std::string inBundle = "Support/Device databases" + volume("B") + "/" + prefix;
    EXPECT_EQ(databases, (std::set<std::string>{inBundle, inBundle + ".backup"}));
}

// Root owns every file of many a volume; the owner says nothing there. Another account's
// databases (another user's, a stick from another computer) stay out whoever asks, and one
// asking while logged in to no account has none to gather.
TEST_F(STVSupportBundleTest, OnlyTheAskingAccountsDatabasesAreGathered) {
    makeDatabase(1);
    const std::string other = "Stovari-Account-FFFFFFFF-1111-2222-3333-444455556666.db";
    writeFile(volume("B") + "/.stovari/" + other, "another account's");
    writeFile(volume("B") + "/.stovari/" + other + ".backup", "its safety copy");
    writeFile(volume("B") + "/" + other, "another account's, at the root");
    const struct {
        const char* account;
        std::set<std::string> databases;
    } cases[] = {
        {kAccount, {"Support/Device databases" + volume("A") + "/" + kDatabaseName}},
        {"", {}},
        {"*", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        fs::remove(desktop() + "/Support.zip");
        auto made = bundle("Support", c.account);
        ASSERT_NE(made, nullptr);
        made->grabDatabases();
        if (c.databases.empty()) {
            EXPECT_TRUE(made->isEmpty());
            continue;
        }
        ASSERT_TRUE(made->archive(nullptr));
        std::set<std::string> databases;
        std::istringstream in(captureOutput({"unzip", "-Z1", desktop() + "/Support.zip"}));
        for (std::string line; std::getline(in, line);) {
            if (line.find(".db") != std::string::npos) databases.insert(line);
        }
        EXPECT_EQ(databases, c.databases);
    }
}

// Where the agent keeps an account's database and where the user's programs log, for any
// account id (the local test service's "account-1" as much as the usual kind) and any user
// (root's programs log to the system's folder): both are in the bundle.
TEST_F(STVSupportBundleTest, TheDatabaseAndLogAreGatheredWhereTheProgramsKeepThem) {
    const std::string folder = volume("B") + "/.stovari";
    fs::create_directories(folder);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);  // as the root daemon makes it
    const std::string database = UserDatabaseRoom::databasePath(
        *STVStovariTools::databasePathForDeviceWithMountPoint(volume("B"), true, "account-1"),
        true);
    writeFile(database, "the agent's database");
    writeFile(database + ".backup", "its safety copy");
    const std::string log = *getStovariLogPath();
    writeFile(log, "log line\n");

    auto made = bundle("Support", "account-1");
    ASSERT_NE(made, nullptr);
    made->grabAllData();
    std::string error;
    ASSERT_TRUE(made->archive(&error)) << error;
    made.reset();
    std::string listing = captureOutput({"unzip", "-Z1", desktop() + "/Support.zip"});
    std::set<std::string> entries;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) entries.insert(line);
    const std::string inBundle = "Support/Device databases" + volume("B") + "/";
    for (const std::string& entry : {inBundle + "Stovari-Account-account-1.db",
                                     inBundle + "Stovari-Account-account-1.db.backup",
                                     "Support/Logs/" + fs::path(log).filename().string()})
        EXPECT_EQ(entries.count(entry), 1u) << entry << " in\n" << listing;
}

// A writer that died in the middle of a transaction leaves some of its pages in the file and
// the originals in a hot journal beside it; the file alone is not the database.
TEST_F(STVSupportBundleTest, ADatabaseIsTakenAsOfItsLastCommit) {
    const std::string name = kDatabaseName;
    const std::string database = makeDatabase(500);
    int died = testing_support::runInChild([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return 1;
        // A small cache makes SQLite write pages to the file before the commit.
        sqlite3_exec(db,
                     "pragma cache_size = 2; begin; update files set name = hex(randomblob(400));",
                     nullptr, nullptr, nullptr);
        return 0;  // gone without committing or closing
    });
    ASSERT_EQ(died, 0);
    ASSERT_GT(fs::file_size(database + "-journal"), 0u);

    auto made = bundle("Support");
    ASSERT_NE(made, nullptr);
    made->grabDatabases();
    ASSERT_TRUE(made->archive(nullptr));
    testing_support::TemporaryFolder out;
    captureOutput({"unzip", "-qq", desktop() + "/Support.zip", "-d", out.path()});
    EXPECT_EQ(captureOutput({"unzip", "-Z1", desktop() + "/Support.zip"}).find("-journal"),
              std::string::npos);
    EXPECT_EQ(checkedRows(out.path() + "/Support/Device databases" + volume("A") + "/" + name),
              "ok\n500");
}

TEST_F(STVSupportBundleTest, ANameTakenOnTheDesktopIsAnError) {
    writeFile(*getStovariLogFolder() + "/stdoutput-2026-12-14.log", "log line\n");
    writeFile(desktop() + "/Support.zip", "the user's own file");
    auto made = bundle("Support");
    ASSERT_NE(made, nullptr);
    made->grabAllData();
    std::string error;
    EXPECT_FALSE(made->archive(&error));
    EXPECT_EQ(error, "`" + desktop() + "/Support.zip' already exists.");
    EXPECT_EQ(readFile(desktop() + "/Support.zip"), "the user's own file");
    made.reset();
    EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(STVSupportBundleTest, NothingToGatherIsEmpty) {
    auto made = bundle("Support");
    ASSERT_NE(made, nullptr);
    made->grabAllData();
    EXPECT_TRUE(made->isEmpty());
    EXPECT_EQ(STVSupportBundle::bundleWithName("../Support", {}), nullptr);
}

}  // namespace
