#include "agent/watch/STVFileTester.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "agent/watch/WatchedVolumeFixture.h"
#include "agent/workers/VolumeCalls.h"
#include "platform/FileDescriptor.h"
#include "platform/FileFacts.h"

namespace {

using Files = STVFileTester::Files;

std::string names(const Files& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file->filePath().value_or("(none)"));
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const auto& path : paths) text += (text.empty() ? "" : " ") + path;
    return text;
}

class FileTesterTest : public watch_fixture::WatchedVolumeTest {
  protected:
    STVFileTester tester() {
        STVFileTester tester(connection_.get(), device_);
        tester.setExclusionsFSPaths(
            connection_->fscrHandler()->pathsOfNodesWithMountPointOrNil(volume_, true));
        return tester;
    }
    struct Lists {
        bool result;
        Files added, changed, deleted;
    };
    Lists compare(const std::string& databasePath) {
        Lists lists;
        auto tester = this->tester();
        lists.result = tester.testFolderAtFSPathAppendingArraysOfFiles(
            at(databasePath), lists.added, lists.changed, lists.deleted);
        return lists;
    }
};

TEST_F(FileTesterTest, SortsAFolderIntoAddedChangedAndDeleted) {
    run("mkdir -p sel/ex sel/sub && echo a > sel/a && echo b > sel/b && echo c > sel/c && "
        "echo x > sel/Case && touch sel/.hid sel/.was-visible sel/ex/in && ln -s sub sel/link && "
        "echo e > sel/e");
    select({"/sel"}, {"/sel/ex"});
    store({"/sel", "/sel/a", "/sel/b", "/sel/c", "/sel/e", "/sel/ex", "/sel/Case", "/sel/sub"});
    run("echo longer > sel/b && rm sel/c && mv sel/Case sel/case && echo d > sel/d && "
        "touch -d 2001-01-01 sel/sub && echo private > secret && ln -s ../secret sel/to-file && "
        "mkfifo sel/fifo && rm sel/e && ln -s a sel/e && "
        "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"sel/socket\")'");

    Lists lists;
    std::string log = testing_support::capturedLog([&] { lists = compare("/sel"); });
    ASSERT_TRUE(lists.result);
    // The excluded folder is not listed. Links (to a folder or a file), a FIFO and a socket are
    // no files to back up: never listed, and a stored file replaced by a link is gone.
    EXPECT_EQ(names(lists.added), "/sel/case /sel/d");
    EXPECT_EQ(names(lists.changed), "/sel/b /sel/sub");
    EXPECT_EQ(names(lists.deleted), "/sel/Case /sel/c /sel/e /sel/ex");
    // One line for the folder, counting the two links, the link to a file, the FIFO and the
    // socket.
    EXPECT_EQ(testing_support::occurrences(log,
                                           "no regular files (links, FIFOs, sockets or "
                                           "devices): 5 items in " +
                                               at("/sel") + "\n"),
              1u)
        << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    // Said once, not at every rescan.
    log = testing_support::capturedLog([&] { compare("/sel"); });
    EXPECT_EQ(log.find("regular file"), std::string::npos) << log;
    const auto& d = *std::find_if(lists.added.begin(), lists.added.end(),
                                  [](const auto& f) { return f->filePath() == "/sel/d"; });
    EXPECT_EQ(d->size(), 2u);
    EXPECT_EQ(d->parent_id(),
              connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel"))->file_id());
    EXPECT_EQ(d->device_id(), watch_fixture::kDeviceID);
    EXPECT_EQ(d->name_long(), "d");
    EXPECT_EQ(d->file_id()->size(), 36u);
    EXPECT_FALSE(d->is_folder());
    EXPECT_EQ(d->modify_date(), STVItemOnDisk::atPath(at("/sel/d")).modifyDate);
    // The tester writes nothing.
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE name_long IN ('d', 'case', 'link')"), "0");
}

TEST_F(FileTesterTest, TheAgentsOwnFilesAreNeverListed) {
    open(true);  // the database at the top of the volume, beside the user's files
    run("echo x > mine.txt && touch Stovari-Account-ACCOUNT.db.backup "
        "Stovari-Account-ACCOUNT.db-temporary-1 Stovari-Account-ACCOUNT.db-wal");
    select({"/"});
    auto lists = compare("/");
    ASSERT_TRUE(lists.result);
    EXPECT_EQ(names(lists.added), "/home /mine.txt");
}

TEST_F(FileTesterTest, UnreadableAndUnknownFolders) {
    // Root reads every folder: the case runs again as another user.
    if (geteuid() == 0) {
        EXPECT_EQ(testing_support::failureAsAnotherUser(), std::nullopt);
        return;
    }
    run("mkdir -p sel/locked && touch sel/locked/f sel/open sel/secret && chmod 000 sel/secret");
    select({"/sel"});
    store({"/sel", "/sel/locked"});
    run("chmod 000 sel/locked");
    auto locked = compare("/sel/locked");
    // What cannot be read is not added: neither the file nor the folder.
    auto beside = compare("/sel");
    run("chmod 700 sel/locked");
    EXPECT_TRUE(locked.result);
    EXPECT_TRUE(locked.added.empty() && locked.changed.empty() && locked.deleted.empty());
    EXPECT_EQ(names(beside.added), "/sel/open");
    EXPECT_FALSE(compare("/sel/nothing").result);
    // A path off the volume never stands for the volume's root.
    Files added, changed, deleted;
    EXPECT_FALSE(tester().testFolderAtFSPathAppendingArraysOfFiles(tmp() + "/vol2", added, changed,
                                                                   deleted));
}

// A folder whose volume takes no call now (a few calls on it were left behind unanswered) is
// held: nothing of it is reported, neither its new file nor its edited one, and no row of it is
// taken for deleted, its gone file's neither; it is compared as usual once the volume answers.
TEST_F(FileTesterTest, AHeldFolderReportsNothingUntilItsVolumeAnswers) {
    run("mkdir sel && echo a > sel/kept && echo b > sel/edited && echo c > sel/gone");
    select({"/sel"});
    store({"/sel", "/sel/kept", "/sel/edited", "/sel/gone"});
    run("echo longer > sel/edited && rm sel/gone && echo d > sel/new");
    auto tester = this->tester();
    Lists held;
    testing_support::capturedLog([&] {
        const auto volume = VolumeCalls::of(at("/sel"));
        for (int i = 0; i < VolumeCalls::kMostHeld; ++i)
            volume->tookTooLong(at("/sel/kept"), std::chrono::seconds(1));
        held.result = tester.testFolderAtFSPathAppendingArraysOfFiles(at("/sel"), held.added,
                                                                      held.changed, held.deleted);
        for (int i = 0; i < VolumeCalls::kMostHeld; ++i) volume->leftBehindEnded();
    });
    EXPECT_TRUE(held.result);
    EXPECT_EQ(names(held.added) + names(held.changed) + names(held.deleted), "");
    EXPECT_EQ(tester.takeHeldFolders(), std::vector<std::string>{at("/sel")});

    auto answered = compare("/sel");
    ASSERT_TRUE(answered.result);
    EXPECT_EQ(names(answered.added), "/sel/new");
    EXPECT_EQ(names(answered.changed), "/sel/edited");
    EXPECT_EQ(names(answered.deleted), "/sel/gone");
    EXPECT_TRUE(tester.takeHeldFolders().empty());
}

// The listing takes a folder's facts from the look that tells its file system: the same facts
// a stat gives, of each kind of item.
TEST_F(FileTesterTest, TheLookForTheFileSystemTellsWhatAStatTells) {
    run("mkdir -p sel/sub && echo a > sel/file && ln -s sub sel/link && mkfifo sel/fifo && "
        "touch -d 2001-01-01 sel/sub");
    const platform::FileDescriptor folder(::open(at("/sel").c_str(), O_RDONLY | O_DIRECTORY));
    const auto facts = [](const STVItemOnDisk& item) {
        return std::tuple(item.exists, item.isDirectory, item.isOtherKind, item.size,
                          item.modifyDate, item.device, item.inode, item.links, item.changeDate);
    };
    for (const char* name : {"sub", "file", "link", "fifo"}) {
        struct statx looked {};
        ASSERT_TRUE(platform::files::fileSystemAt(folder.get(), name, &looked)) << name;
        const auto item = STVItemOnDisk::ofFacts(looked);
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(facts(*item), facts(STVItemOnDisk::inFolder(folder.get(), name))) << name;
    }
}

TEST_F(FileTesterTest, AFolderRowWithoutAPathIsNotTheVolumesRoot) {
    run("mkdir -p sel && echo a > sel/a && echo top > top.txt");
    select({"/"});
    store({"/sel", "/sel/a"});
    auto folder = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel"));
    ASSERT_TRUE(folder);
    folder->setFilePath(std::nullopt);
    Files added, changed, deleted;
    EXPECT_TRUE(tester().testDrivenFolderAppendingArraysOfFiles(*folder, added, changed, deleted));
    EXPECT_EQ(names(added), "");
    EXPECT_EQ(names(deleted), "");
}

// A device row without a usable mount point places its rows nowhere: the machine's own root is
// never listed in the volume's place (its folders added, every row read as deleted).
TEST_F(FileTesterTest, ADeviceRowWithoutAMountPointListsNothing) {
    run("mkdir -p sel && echo a > sel/a");
    select({"/"});
    store({"/sel", "/sel/a"});
    for (const std::optional<std::string>& mountPoint :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/vol")}) {
        SCOPED_TRACE(mountPoint.value_or("(none)"));
        device_.setMountPoint(mountPoint);
        auto tester = this->tester();
        EXPECT_EQ(tester.createFSPathForDBPath("/sel"), std::nullopt);
        EXPECT_EQ(tester.createDBPathForFSPath(at("/sel")), std::nullopt);
        Files added, changed, deleted;
        const auto root = connection_->fileHandler()->getRoot();
        ASSERT_TRUE(root);
        root->setFilePath("/");
        EXPECT_TRUE(tester.testDrivenFolderAppendingArraysOfFiles(*root, added, changed, deleted));
        EXPECT_EQ(names(added), "");
        EXPECT_EQ(names(deleted), "");
    }
}

TEST_F(FileTesterTest, DeletedAndMovedRowsByKind) {
    run("mkdir sel && echo f > sel/f && echo g > sel/g && mkdir sel/d");
    select({"/sel"});
    store({"/sel", "/sel/f", "/sel/g", "/sel/d"});
    run("rm sel/f && mkdir sel/f && mv sel/d sel/d2 && mv sel/g sel/g2");
    auto tester = this->tester();
    auto deleted = tester.drivenFileThatWasDeletedAtFSPath(at("/sel/f"));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->filePath(), "/sel/f");
    EXPECT_FALSE(tester.drivenFileThatWasDeletedAtFSPath(at("/sel")));
    EXPECT_TRUE(tester.drivenFileThatWasMovedFromFSPath(at("/sel/d"), at("/sel/d2")));
    EXPECT_FALSE(tester.drivenFileThatWasMovedFromFSPath(at("/sel/d"), at("/sel/g2")));
    EXPECT_TRUE(tester.drivenFileThatWasMovedFromFSPath(at("/sel/g"), at("/sel/g2")));
    EXPECT_FALSE(tester.drivenFileThatWasMovedFromFSPath(at("/sel/nothing"), at("/sel/g2")));
}

// What no program can set back tells of edits that kept a file's size and date (a tag editor that
// keeps the file's date, `touch -r` after an edit) and of files of one size and date that traded
// places: the change time and, where it stays the file's, the inode number. Rows stored before
// they were kept (an older agent's) are not taken for changed: the comparison gives them to be
// recorded, and finds the next such edit.
TEST_F(FileTesterTest, AnEditKeepingTheSizeAndDateIsFoundByTheChangeTimeAndInode) {
    {
        const platform::FileDescriptor volume(::open(volume_.c_str(), O_RDONLY | O_DIRECTORY));
        if (!platform::files::keepsChangeTimesAndInodes(volume.get()))
            GTEST_SKIP() << "the temporary folder's file system keeps no change times";
    }
    const std::vector<std::string> files = {"/sel/same",  "/sel/edited",   "/sel/one",
                                            "/sel/other", "/sel/replaced", "/sel/chmodded",
                                            "/sel/older"};
    run("mkdir sel && for f in same edited one other replaced chmodded older; do echo $f-1234 | "
        "cut -c1-8 > sel/$f; done && touch -d 2020-01-01 sel/*");
    select({"/sel"});
    std::vector<std::string> rows = {"/sel"};
    rows.insert(rows.end(), files.begin(), files.end());
    store(rows);
    // The rows as an older agent left them: without change times and inode numbers.
    Files unrecorded;
    {
        Files added, changed, deleted;
        auto tester = this->tester();
        const auto folder = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel"));
        ASSERT_TRUE(tester.testDrivenFolderAppendingArraysOfFiles(*folder, added, changed, deleted,
                                                                  &unrecorded));
        EXPECT_EQ(names(added) + names(changed) + names(deleted), "");
    }
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    std::string all;
    for (const auto& file : sorted) all += (all.empty() ? "" : " ") + file;
    EXPECT_EQ(names(unrecorded), all);
    // All but one recorded, as a comparison records them.
    std::erase_if(unrecorded, [](const auto& file) { return file->filePath() == "/sel/older"; });
    connection_->fileHandler()->recordLastingAttributes(unrecorded);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE change_date IS NOT NULL AND inode IS NOT "
                      "NULL"),
              "6");

    // Each keeps its size and its date.
    run("echo edit-123 > sel/edited && touch -r sel/same sel/edited && "
        "echo edit-123 > sel/older && touch -r sel/same sel/older && "
        "cp -p sel/same sel/.new && mv sel/.new sel/replaced && chmod 600 sel/chmodded");
    ASSERT_EQ(renameat2(AT_FDCWD, at("/sel/one").c_str(), AT_FDCWD, at("/sel/other").c_str(),
                        RENAME_EXCHANGE),
              0);
    for (const auto& file : files)
        EXPECT_EQ(STVItemOnDisk::atPath(at(file)).modifyDate,
                  STVItemOnDisk::atPath(at("/sel/same")).modifyDate)
            << file;

    Lists lists;
    unrecorded.clear();
    {
        auto tester = this->tester();
        const auto folder = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel"));
        lists.result = tester.testDrivenFolderAppendingArraysOfFiles(
            *folder, lists.added, lists.changed, lists.deleted, &unrecorded);
    }
    ASSERT_TRUE(lists.result);
    // A change of permissions moves the change time too: sent once more, it costs a request.
    EXPECT_EQ(names(lists.changed), "/sel/chmodded /sel/edited /sel/one /sel/other /sel/replaced");
    EXPECT_EQ(names(lists.added) + names(lists.deleted), "");
    // The row that knew nothing is not taken for changed; it is given its values to record.
    EXPECT_EQ(names(unrecorded), "/sel/older");
    for (const auto& file : lists.changed)
        EXPECT_EQ(file->change_date(), STVItemOnDisk::atPath(at(*file->filePath())).changeDate);
}

}  // namespace
