/*
 * Checks what is reported about a path: whether it names an invisible item, whether it lies in a
 * trash folder, and what it resolves to. The tests build real files, folders and links in the
 * sandbox and compare the answers with tables of expected ones. The trash of a separate volume
 * needs a second mount point, so that test works on /dev/shm and leaves the cleaning up to a scope
 * guard.
 */
#include "platform/FileFacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"

namespace fs = std::filesystem;
namespace files = platform::files;
using testing_support::SandboxTest;

namespace {

class FileFactsTest : public SandboxTest {
  protected:
    std::string trash() const { return home() + "/.local/share/Trash"; }
};

// Removes a folder that the test made outside its sandbox.
class MadeFolder {
  public:
    explicit MadeFolder(std::string path) : path_(std::move(path)) {
        // mkdir fails on a folder that exists already, so made_ is true just for one this object
        // created, and the destructor leaves a user's own trash alone.
        made_ = mkdir(path_.c_str(), 01777) == 0;
    }
    ~MadeFolder() {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor, which would end the program.
        std::error_code ignored;
        if (made_) fs::remove_all(path_, ignored);
    }
    MadeFolder(const MadeFolder&) = delete;
    MadeFolder& operator=(const MadeFolder&) = delete;
    bool made() const { return made_; }

  private:
    std::string path_;
    bool made_;
};

}  // namespace

TEST_F(FileFactsTest, InvisibleItemsAreExistingDotItems) {
    writeFile(tmp() + "/.hidden", "");
    writeFile(tmp() + "/shown", "");
    fs::create_directories(tmp() + "/.folder");
    // A trailing slash must not hide the item's name, and /.folder/.. stands for tmp(), so a
    // leading dot in the last component is not enough to make an item invisible.
    struct Case {
        std::string path;
        bool invisible;
    } cases[] = {
        {tmp() + "/.hidden", true},
        {tmp() + "/.folder/", true},
        {tmp() + "/.folder/.", true},
        {tmp() + "/shown", false},
        {tmp() + "/.missing", false},  // asking about a missing item fails: it counts as
                                       // visible
        {tmp() + "/.folder/..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::isInvisibleItem(c.path), c.invisible) << c.path;
}

TEST_F(FileFactsTest, HomeTrashHoldsWhatLiesBelowIt) {
    fs::create_directories(trash() + "/files/folder");
    fs::create_directories(trash() + "/info");
    writeFile(trash() + "/files/folder/deleted.txt", "x");
    writeFile(home() + "/Trashy/file", "x");
    writeFile(home() + "/kept.txt", "x");
    fs::create_symlink(home() + "/kept.txt", trash() + "/files/link-out");
    // Links on the way to an item are followed, so the path through trash-link counts as inside. A
    // link that is itself the item is not: link-out stays inside although kept.txt is outside.
    fs::create_directory_symlink(trash(), home() + "/trash-link");
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {trash() + "/files/folder/deleted.txt", true},
        {trash() + "/files/folder/", true},
        {trash(), true},
        {trash() + "/files/link-out", true},  // the link lies in the trash, whatever it names
        {home() + "/trash-link/files/folder/deleted.txt", true},
        {trash() + "/files/missing.txt", false},
        {home() + "/kept.txt", false},
        {home() + "/Trashy/file", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::isInsideTrash(c.path), c.inside) << c.path;

    // The location has to be worked out again at each call: a file that was inside above is
    // outside once the variable moves the trash to tmp()/data/Trash.
    environment().set("XDG_DATA_HOME", tmp() + "/data");
    EXPECT_FALSE(files::isInsideTrash(trash() + "/files/folder/deleted.txt"));
    writeFile(tmp() + "/data/Trash/files/x", "x");
    EXPECT_TRUE(files::isInsideTrash(tmp() + "/data/Trash/files/x"));
}

TEST_F(FileFactsTest, VolumeTrashSitsAtTheMountPointOfTheItemsVolume) {
    // /dev/shm is a volume of its own; its top is the only writable mount point at hand.
    struct stat shm, here;
    // The device numbers are compared only after both stat calls succeeded. Equal numbers would
    // mean tmp() shares the volume, and the last check below needs two.
    if (stat("/dev/shm", &shm) != 0 || stat(tmp().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no separate writable /dev/shm";
    }
    std::string uid = std::to_string(getuid());
    MadeFolder perUser("/dev/shm/.Trash-" + uid);
    MadeFolder shared("/dev/shm/.Trash");
    // A user id other than the caller's: with uid 1000 the folder is .Trash-5242.
    MadeFolder otherUser("/dev/shm/.Trash-" + std::to_string(getuid() + 4242));
    if (!perUser.made() || !shared.made() || !otherUser.made()) {
        GTEST_SKIP() << "a trash folder exists on /dev/shm already";
    }
    writeFile("/dev/shm/.Trash-" + uid + "/files/a", "x");
    writeFile("/dev/shm/.Trash/" + uid + "/files/b", "x");
    writeFile("/dev/shm/.Trash-" + std::to_string(getuid() + 4242) + "/files/c", "x");
    writeFile("/dev/shm/.Trash/other/files/d", "x");
    // A folder of that name on another volume is no trash of this one.
    writeFile(tmp() + "/.Trash-" + uid + "/files/e", "x");
    EXPECT_TRUE(files::isInsideTrash("/dev/shm/.Trash-" + uid + "/files/a"));
    EXPECT_TRUE(files::isInsideTrash("/dev/shm/.Trash/" + uid + "/files/b"));
    EXPECT_FALSE(
        files::isInsideTrash("/dev/shm/.Trash-" + std::to_string(getuid() + 4242) + "/files/c"));
    EXPECT_FALSE(files::isInsideTrash("/dev/shm/.Trash/other/files/d"));
    EXPECT_FALSE(files::isInsideTrash(tmp() + "/.Trash-" + uid + "/files/e"));
}

TEST_F(FileFactsTest, ResolvedPathsResolveWhatExists) {
    fs::create_directories(tmp() + "/real/sub");
    fs::create_directory_symlink("real", tmp() + "/alias");
    // tmp() may itself lie behind a link, so the expected paths start from its canonical form.
    std::string real = fs::canonical(tmp()).string() + "/real";
    EXPECT_EQ(files::resolvedPath(tmp() + "/alias/sub"), real + "/sub");
    // From the first missing name on, the rest is handled as text: the trailing slash goes, and in
    // the next check missing/.. cancels out, which leaves real/sub.
    EXPECT_EQ(files::resolvedPath(tmp() + "/alias/missing/more/"), real + "/missing/more");
    EXPECT_EQ(files::resolvedPath(tmp() + "/alias/missing/../sub"), real + "/sub");
    EXPECT_EQ(files::resolvedPath("/"), "/");
}
