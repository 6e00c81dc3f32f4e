#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "common/STVFileTools.h"

// The device database the engine benchmarks fill: one device and its file rows.
namespace benchmark_database {

inline constexpr const char* kDeviceID = "BENCHMARK-DEVICE";

using Files = std::vector<std::shared_ptr<STVDrivenFile>>;

// A file-table row as a scan stores it; a row without a parent is the device's root.
inline std::shared_ptr<STVDrivenFile> row(const std::optional<std::string>& parentID,
                                          const std::string& name, bool folder,
                                          std::uint64_t size) {
    auto file = std::make_shared<STVDrivenFile>();
    file->setFile_id(parentID ? STVFileTools::getUUID() : std::string(kNilFileID));
    file->setParent_id(parentID);
    file->setDevice_id(kDeviceID);
    file->setIs_folder(folder);
    file->setName_long(name);
    file->setName_short(name);
    file->setModify_date(SQLiteDate(std::chrono::seconds(1'600'000'000)));
    file->setSize(size);
    file->setCourier_drive_id("");
    file->setMd5("");
    file->setFcr("");
    return file;
}

// A new database at the path with its device row (an older file of that name goes first).
inline std::unique_ptr<STVDeviceDatabaseConnection> withDevice(const std::string& path) {
    for (const char* suffix : {"", "-journal", ".backup"}) {
        std::error_code ignored;
        std::filesystem::remove(path + suffix, ignored);
    }
    auto connection = STVDeviceDatabaseConnection::create(path, nullptr);
    if (!connection) return nullptr;
    STVDeviceEntry device;
    device.setDeviceId(kDeviceID);
    device.setAccountId("ACCOUNT");
    device.setMountPoint("/media/benchmark");
    connection->deviceHandler()->updateDeviceEntry(device);
    return connection;
}

}  // namespace benchmark_database
