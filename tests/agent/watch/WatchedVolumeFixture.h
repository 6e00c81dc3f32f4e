/*
 * Gives the monitor tests a folder that plays the part of a volume, a device database filled
 * through the real handlers, and a delegate that turns reports into text. A test lays out files
 * with run(), stores rules with select() and rows with store(), and then changes the disk so that
 * it differs from the rows. Database paths begin at the volume's top ("/sel"), and at() turns them
 * into paths on the disk. The recorder locks its list, so a monitor may report from another thread
 * while the test reads.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "agent/database/FolderTreeText.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/watch/IRealtimeFileSystemEventMonitorDelegate.h"
#include "agent/watch/STVItemOnDisk.h"
#include "connector/STVFolderTree.h"

namespace watch_fixture {

inline constexpr const char* kDeviceID = "DEVICE-1";

using database_fixture::treeNode;

// A folder that stands for a mounted volume, with the home's Trash on it, a real device
// database (in ".stovari", or at the volume's top as on a volume without dot-folders), its
// device row and root row, and the sqlite3 tool to read the file from outside.
class WatchedVolumeTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override { open(false); }

    // SetUp() has already called this once, so a test that wants another layout calls it again and
    // starts from an empty volume. The connection is closed first, so that its file is not deleted
    // while in use. Anything built on the old connection must not be used afterwards.
    void open(bool databaseAtTop, bool withRootRow = true) {
        connection_.reset();
        std::filesystem::remove_all(volume_);
        std::filesystem::create_directories(volume_ + "/.stovari");
        std::filesystem::create_directories(volume_ + "/home/.local/share/Trash/files");
        // Puts the Trash on the volume itself, so moving an item there is a rename within one tree
        // and not a copy.
        environment().set("XDG_DATA_HOME", volume_ + "/home/.local/share");
        databasePath_ =
            volume_ + (databaseAtTop ? "" : "/.stovari") + "/Stovari-Account-ACCOUNT.db";
        connection_ = STVDeviceDatabaseConnection::create(databasePath_, nullptr);
        ASSERT_TRUE(connection_);
        device_.setDeviceId(kDeviceID);
        device_.setAccountId("ACCOUNT");
        device_.setMountPoint(volume_);
        connection_->deviceHandler()->updateDeviceEntry(device_);
        if (!withRootRow) return;
        // The row for the volume's top, with an empty name. Items such as /sel take its id as
        // their parent, so store() relies on it.
        auto root = std::make_shared<STVDrivenFile>();
        root->setFile_id(kNilFileID);
        root->setDevice_id(kDeviceID);
        root->setIs_folder(true);
        root->setName_long("");
        root->setName_short("");
        root->setSize(1);
        root->setModify_date(SQLiteDate{});
        connection_->fileHandler()->addFiles({root});
    }

    // Runs a shell command in the volume.
    void run(const std::string& command) const {
        // Commands use paths relative to the volume: "rm sel/f" becomes "cd '<volume>' && rm
        // sel/f". A failing command fails the test but only leaves this method, and the test body
        // goes on.
        ASSERT_EQ(std::system(("cd '" + volume_ + "' && " + command).c_str()), 0) << command;
    }

    // Stores the folder rules: selected and excluded folders, as paths in the volume.
    void select(const std::vector<std::string>& selected,
                const std::vector<std::string>& excluded = {}) {
        std::vector<STVFolderTree::Node> nodes;
        bool whole = false;
        // The volume's top gets no node of its own. Selecting "/" is marked on the root node that
        // holds the others.
        for (const auto& folder : selected) {
            if (folder == "/")
                whole = true;
            else
                nodes.push_back(treeNode(at(folder), 0, true, false));
        }
        for (const auto& folder : excluded) nodes.push_back(treeNode(at(folder), 0, false, true));
        // Clears the rules of an earlier call, so that the new ones replace them instead of
        // joining them.
        connection_->fscrHandler()->clearFolderTree();
        connection_->fscrHandler()->storeFolderTreeAndReturnResult(
            treeNode(volume_, whole ? 0 : 2, whole, false, nodes));
    }

    // Stores a row for each item, from what the disk shows now; folders before what they hold.
    void store(const std::vector<std::string>& databasePaths) {
        for (const auto& path : databasePaths) {
            const auto item = STVItemOnDisk::atPath(at(path));
            const auto place = VolumePath::parse(path);
            ASSERT_TRUE(place) << path;
            // Looked up afresh for each path, so it may be a row stored one step earlier:
            // "/sel/sub/x" needs "/sel/sub" before it in the list. A missing parent stops the
            // method, with the earlier rows kept.
            auto parent = connection_->fileHandler()->fileWithPath(place->parent());
            ASSERT_TRUE(parent) << path;
            auto file = std::make_shared<STVDrivenFile>();
            file->setParent_id(parent->file_id());
            file->setDevice_id(kDeviceID);
            file->setIs_folder(item.exists ? item.isDirectory : false);
            file->setName_long(place->name());
            file->setName_short(place->name());
            // Date and size come from the disk, so a stored item counts as unchanged until the
            // test touches it.
            file->setModify_date(item.modifyDate);
            file->setSize(item.size);
            connection_->fileHandler()->addFiles({file});
        }
    }

    std::string at(const std::string& databasePath) const {
        return databasePath == "/" ? volume_ : volume_ + databasePath;
    }

    // Reads the device's database, or another database file when `file` is given.
    std::string sqlite3(const std::string& sql, const std::string& file = {}) const {
        // The agent's threads may hold the write lock for a moment.
        return testing_support::captureOutput({"sqlite3", "-batch", "-cmd", ".timeout 10000",
                                               file.empty() ? databasePath_ : file, sql});
    }

    std::string volume_ = tmp() + "/vol";
    std::string databasePath_;
    STVDeviceEntry device_;
    // Monitors are given the bare pointer, so they have to be gone before this is reset or
    // replaced.
    std::unique_ptr<STVDeviceDatabaseConnection> connection_;
};

// Every report as one line, with database paths.
class ReportRecorder : public IRealtimeFileSystemEventMonitorDelegate {
  public:
    // The slash at the end marks a folder, as in "added /sel/n1/". Only single additions carry it.
    void didDetectAdditionOfFile(Monitor*, const File& file) override {
        add("added " + *file->filePath() + (file->is_folder() ? "/" : ""));
    }
    void didDetectModificationOfFile(Monitor*, const File& file) override {
        add("modified " + *file->filePath());
    }
    void didDetectDeletionOfFile(Monitor*, const File& file) override {
        add("deleted " + *file->filePath());
    }
    void didDetectMovingOfFile(Monitor*, const STVFileMovingInformation& information) override {
        add("moved " + *information.drivenFile()->filePath() + " " +
            information.destinationDBPath());
    }
    void didDetectMovingOfSelectedFolder(Monitor*,
                                         const STVFileMovingInformation& information) override {
        add("moved selected " + *information.drivenFile()->filePath() + " " +
            information.destinationDBPath());
    }
    // Grouped reports put their paths in brackets, even for one file, so "added [/sel/a/new]" can
    // be told from the single "added /sel/a/new".
    void didDetectAdditionOfMultipleFiles(Monitor*, const Files& files) override {
        add("added " + list(files));
    }
    void didDetectModificationOfMultipleFiles(Monitor*, const Files& files) override {
        add("modified " + list(files));
    }
    void didDetectDeletionOfMultipleFiles(Monitor*, const Files& files) override {
        add("deleted " + list(files));
    }

    // Returns a copy made under the lock, which stays as it is while further reports come in.
    std::vector<std::string> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

  private:
    static std::string list(const Files& files) {
        std::vector<std::string> paths;
        for (const auto& file : files) paths.push_back(*file->filePath());
        // Sorted, so that expectations do not depend on the order of files within a group.
        std::sort(paths.begin(), paths.end());
        std::string text = "[";
        // The text starts as "[", one character long, so the first path gets no space before it:
        // "[/sel/a /sel/sub]". An empty group gives "[]".
        for (const auto& path : paths) text += (text.size() > 1 ? " " : "") + path;
        return text + "]";
    }
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
};

}  // namespace watch_fixture
