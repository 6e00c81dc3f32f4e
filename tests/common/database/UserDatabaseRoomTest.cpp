#include "common/database/UserDatabaseRoom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "ChildProcess.h"
#include "TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 5001;
constexpr uid_t kMallory = 5007;

// A file or folder made by the user in the folder (a root-owned shared folder lets anyone).
void make(const std::string& path, uid_t owner, bool folder = false, mode_t mode = 0600) {
    if (folder) {
        fs::create_directory(path);
    } else {
        std::ofstream(path) << "";
    }
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The path alice's programs use for the shared name; made rooms as the agent makes them.
std::string alicesPath(const std::string& shared, bool make) {
    return testing_support::textInChild([&] {
        if (setgid(kAlice) != 0 || setuid(kAlice) != 0) return std::string("(not alice)");
        return UserDatabaseRoom::databasePath(shared, make);
    });
}

// What is in the folder, name and owner, without following anything.
std::map<std::string, uid_t> contents(const std::string& folder) {
    std::map<std::string, uid_t> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat facts {};
        lstat(entry.path().c_str(), &facts);
        found[entry.path().string().substr(folder.size() + 1)] = facts.st_uid;
    }
    return found;
}

// mallory plants names in a volume's shared folder (root's, sticky, writable by all) before
// alice backs the volume up: nothing he made is ever alice's database or keeps her from one.
TEST(UserDatabaseRoomTest, AnotherUsersFileNeverBecomesOrBlocksTheUsersDatabase) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    testing_support::TemporaryFolder top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string name = "Stovari-Account-A.db";
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> plant;
        bool inRoom;                      // alice's database is in her room
        std::set<std::string> leftThere;  // what stays in the shared folder
    } cases[] = {
        {"an empty file at her database's name",
         [&](auto& folder) { make(folder + "/" + name, kMallory); },
         true,
         {name}},
        {"a folder named like her room, and the file",
         [&](auto& folder) {
             make(folder + "/Stovari-5001-AAAAAA", kMallory, true, 0700);
             make(folder + "/" + name, kMallory);
         },
         true,
         {"Stovari-5001-AAAAAA", name}},
        {"nothing beside her own database",
         [&](auto& folder) { make(folder + "/" + name, kAlice); },
         false,
         {name}},
        {"a journal of her database's safety copy",
         [&](auto& folder) {
             make(folder + "/" + name, kAlice);
             make(folder + "/" + name + ".backup", kAlice);
             make(folder + "/" + name + ".backup-journal", kMallory);
         },
         true,
         {name + ".backup-journal"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = top.path() + "/volume" + std::to_string(++index) + "/.stovari";
        fs::create_directories(folder);
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        c.plant(folder);
        const std::string shared = folder + "/" + name;

        std::string path = alicesPath(shared, /*make=*/true);
        std::set<std::string> there;
        for (const auto& [item, owner] : contents(folder)) {
            if (item.find('/') == std::string::npos &&
                !(owner == kAlice && fs::is_directory(folder + "/" + item)))
                there.insert(item);
        }
        EXPECT_EQ(there, c.leftThere);
        if (!c.inRoom) {
            EXPECT_EQ(path, shared);
            continue;
        }
        ASSERT_NE(path, shared);
        const std::string room = path.substr(0, path.rfind('/'));
        struct stat facts {};
        ASSERT_EQ(lstat(room.c_str(), &facts), 0);
        EXPECT_EQ(facts.st_uid, kAlice);
        EXPECT_EQ(facts.st_mode & 07777, 0700u);
        EXPECT_EQ(room.rfind(folder + "/Stovari-5001-", 0), 0u) << room;
        // Found again, by the programs that never make one too.
        EXPECT_EQ(alicesPath(shared, /*make=*/false), path);
        EXPECT_EQ(alicesPath(shared, /*make=*/true), path);
    }
}

// Where nobody else may create names, the name is used as it stands, and no room is made.
TEST(UserDatabaseRoomTest, AFolderNobodyElseMayWriteKeepsTheName) {
    testing_support::TemporaryFolder top;
    const std::string shared = top.path() + "/Stovari-Account-A.db";
    EXPECT_EQ(UserDatabaseRoom::databasePath(shared, true), shared);
    EXPECT_TRUE(fs::is_empty(top.path()));
}

}  // namespace
