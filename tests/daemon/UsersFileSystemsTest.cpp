// A local user serves files of his own through FUSE, where the administrator lets users open
// such file systems to others (user_allow_other, set here only inside the test's own mount
// namespace), and points root at them: his file system answers only him, or nobody. Root's
// reads of his files must hold up nobody else's agents or updates.
#include "RootDaemonFixture.h"

namespace {

using namespace root_daemon_test;
using platform::Value;

class UsersFileSystemsTest : public RootDaemonTest {
  protected:
    void SetUp() override {
        RootDaemonTest::SetUp();
        if (IsSkipped()) return;
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device here";
        if (access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3 here";
        if (!enterOwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own here";
        ASSERT_TRUE(allowOtherInUsersFileSystems()) << strerror(errno);
    }

    // The user's own file system over the folder below his home, mounted by him: "--others"
    // answers only him, "--everything" nobody, "--zip-reads" serves the folder `served` but
    // never answers a read of a ".zip" file.
    void mountUsersFileSystem(const std::string& user, uid_t uid, const std::string& folder,
                              const char* stalls, const std::string& served = "") {
        ASSERT_TRUE(addUsersToSystemDatabase()) << strerror(errno);
        std::string mountPoint = homeOf(user) + "/" + folder;
        fs::create_directories(mountPoint);
        ASSERT_EQ(chown(mountPoint.c_str(), uid, 100), 0);
        ASSERT_TRUE(mountStallingFileSystem(mountPoint, stalls, uid, served))
            << readFile(tmp() + "/fuse.log");
    }
};

// mallory's preferences lie on a file system that answers only him; trudy's settings on one
// that answers nobody. Both come first in the password database; alice's agent must still be
// started at every tick.
TEST_F(UsersFileSystemsTest, AUsersOwnFileSystemHoldsUpNoAgent) {
    Value keep = Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", true}});
    Value loggedIn = Value::dictionary({{"LoggedIn", "Yes"}});
    addUser({"mallory", 5007}, loggedIn, keep);
    addUser({"trudy", 5008}, loggedIn, keep);
    addUser({"alice", 5001}, loggedIn, keep);
    mountUsersFileSystem("mallory", 5007, ".config", "--others");
    mountUsersFileSystem("trudy", 5008, ".local", "--everything");
    startDaemon();
    std::string log = tmp() + "/systemctl.log";
    std::string alice = "start --no-block stovari-agent@5001.service";
    EXPECT_TRUE(waitUntil([&] { return occurrences(readFile(log), alice) >= 3; })) << readFile(log);
}

// Downloaded updates on file systems of their users' own: mallory's answers only him, trudy's
// never answers a read of the package, not even to her. Both are refused at once, and alice's
// update is looked at in the meantime, as at any time.
TEST_F(UsersFileSystemsTest, AnUpdateOnAUsersOwnFileSystemKeepsNobodysUpdateWaiting) {
    Value none = Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    addUser({"mallory", 5007}, none, none);
    addUser({"trudy", 5008}, none, none);
    std::string package = homeOf("alice") + "/.cache/stovari/update/StovariUpdate.zip";
    writeFile(package, "package");
    ASSERT_EQ(chown(package.c_str(), 5001, 100), 0);
    std::string served = homeOf("trudy") + "/served";
    writeFile(served + "/StovariUpdate.zip", "package");
    writeFile(served + "/StovariUpdate.zip.sig", "signature");
    for (const auto& item :
         {served, served + "/StovariUpdate.zip", served + "/StovariUpdate.zip.sig"})
        ASSERT_EQ(chown(item.c_str(), 5008, 100), 0);
    std::string launcher = platform::paths::productFolder() + "/UpdateLauncher";
    fs::remove(launcher);
    fs::copy_file(std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/UpdateLauncher", launcher);
    mountUsersFileSystem("mallory", 5007, ".cache", "--others");
    mountUsersFileSystem("trudy", 5008, ".cache/stovari/update", "--zip-reads", served);
    startDaemon();

    for (const auto& [user, uid] :
         {std::pair<std::string, uid_t>{"mallory", 5007}, {"trudy", 5008}}) {
        EXPECT_EQ(requestUpdate(uid), "No update is installed: your update package at " +
                                          homeOf(user) +
                                          "/.cache/stovari/update/StovariUpdate.zip is on a file "
                                          "system that a program serves (FUSE). Please download "
                                          "it to a disk.");
    }
    // Hers is looked at by the launcher at once (it holds no signature to check it by).
    EXPECT_EQ(requestUpdate(5001),
              "The downloaded update could not be prepared for installation, so it was not "
              "installed.");
}

// On a shared disk whose top everybody may write, mallory mounts a file system of his own on
// the folder he made in the shared folder's place, which nobody can move aside: bob's request
// is refused, naming him, and nothing of his file system is touched.
TEST_F(UsersFileSystemsTest, AUsersFileSystemOnTheSharedFolderPlaceIsRefusedNamingHim) {
    Value none = Value::dictionary({});
    addUser({"bob", 5002}, none, none);
    addUser({"mallory", 5007}, none, none);
    ASSERT_TRUE(addUsersToSystemDatabase()) << strerror(errno);
    startDaemon();
    ASSERT_TRUE(mountVolume("/mnt"));
    std::string volume = "/mnt/Shared", folder = volume + "/.stovari";
    ASSERT_TRUE(mountVolume(volume, 01777));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 5007, 100), 0);
    ASSERT_TRUE(mountStallingFileSystem(folder, nullptr, 5007)) << readFile(tmp() + "/fuse.log");

    EXPECT_EQ(requestFolder(folder, 5002),
              "The folder " + folder +
                  " is not created: user 5007 has mounted a file system of his own on it");
    EXPECT_EQ(std::distance(fs::directory_iterator(volume), fs::directory_iterator()), 1);
}

}  // namespace
