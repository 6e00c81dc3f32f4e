#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "TestEnvironment.h"
#include "agent/database/STVDBFileTableHandler.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "common/DBFormat.h"
#include "platform/ManualScheduler.h"

namespace database_fixture {

inline constexpr const char* kDeviceID = "DEVICE-1";

// The date the tables' clock starts at.
inline SQLiteDate fixedNow() {
    return SQLiteDate(std::chrono::seconds(1'700'000'000));
}

// A device database on a real file in a sandbox (the logger writes below it), with its device
// row, and the sqlite3 tool to look at the file from outside.
class DeviceDatabaseTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        connection_ = STVDeviceDatabaseConnection::create(path_, nullptr);
        ASSERT_TRUE(connection_);
        STVDeviceEntry device;
        device.setDeviceId(kDeviceID);
        device.setAccountId("ACCOUNT");
        device.setMountPoint("/media/u/Data");
        connection_->deviceHandler()->updateDeviceEntry(device);
        files_ = connection_->fileHandler();
        files_->setClock(clock_);
    }

    SQLiteDate now() const { return FileDate::of(clock_->date()); }

    // The tool's answer, rows on lines and columns joined by "|".
    std::string sqlite3(const std::string& sql) const {
        return testing_support::captureOutput({"sqlite3", "-batch", path_, sql});
    }

    std::shared_ptr<STVDrivenFile> model(const std::optional<std::string>& parentID,
                                         const std::string& name, bool folder,
                                         uint64_t size = 0) const {
        auto file = std::make_shared<STVDrivenFile>();
        file->setParent_id(parentID);
        file->setDevice_id(kDeviceID);
        file->setIs_folder(folder);
        file->setName_long(name);
        file->setName_short(name);
        file->setModify_date(SQLiteDate(std::chrono::seconds(1'000'000'000)));
        file->setSize(size);
        file->setCourier_drive_id("");
        file->setMd5("");
        file->setFcr("");
        return file;
    }

    // Stores a row and answers its model, which now carries the row's id.
    std::shared_ptr<STVDrivenFile> add(const std::shared_ptr<STVDrivenFile>& parent,
                                       const std::string& name, bool folder, uint64_t size = 0) {
        auto file = model(parent ? parent->file_id() : std::nullopt, name, folder, size);
        files_->addFiles({file});
        return file;
    }

    std::shared_ptr<STVDrivenFile> addRoot() {
        auto root = model(std::nullopt, "", true, 1);
        root->setFile_id(kNilFileID);
        root->setModify_date(SQLiteDate{});
        files_->addFiles({root});
        return root;
    }

    testing_support::TemporaryFolder folder_;
    std::string path_ = folder_ / "Stovari-Account-ACCOUNT.db";
    // The tables' clock, in virtual time.
    std::shared_ptr<platform::ManualScheduler> clock_ =
        std::make_shared<platform::ManualScheduler>(fixedNow());
    std::unique_ptr<STVDeviceDatabaseConnection> connection_;
    STVDBFileTableHandler* files_ = nullptr;
};

}  // namespace database_fixture
