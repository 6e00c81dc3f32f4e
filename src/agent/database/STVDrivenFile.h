#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/database/SQLiteValue.h"

// The columns of the table "file".
inline constexpr const char* kFileTableColumnFileID = "file_id";
inline constexpr const char* kFileTableColumnParentID = "parent_id";
inline constexpr const char* kFileTableColumnDeviceID = "device_id";
inline constexpr const char* kFileTableColumnIsFolder = "is_folder";
inline constexpr const char* kFileTableColumnNameShort = "name_short";
inline constexpr const char* kFileTableColumnNameLong = "name_long";
inline constexpr const char* kFileTableColumnSyncDate = "synchronized";
inline constexpr const char* kFileTableColumnScannedDate = "scanned";
inline constexpr const char* kFileTableColumnRetryCount = "retry_count";
inline constexpr const char* kFileTableColumnCourierDriveID = "courier_drive_id";
inline constexpr const char* kFileTableColumnMD5 = "md5";
inline constexpr const char* kFileTableColumnModifyDate = "modify_date";
inline constexpr const char* kFileTableColumnFileSize = "size";
inline constexpr const char* kFileTableColumnFCR = "fcr";
// Added to files made before: a row stored before holds nulls there.
inline constexpr const char* kFileTableColumnChangeDate = "change_date";
inline constexpr const char* kFileTableColumnInode = "inode";

// The id of the row of the volume's root folder.
inline constexpr const char* kNilFileID = "00000000-0000-0000-0000-000000000000";

// One row of the table "file": a file or folder of the selection, where it lies (parent row and
// name), its size and date as last seen on disk with what no program can set back (the change
// time and the inode number), and when it was last uploaded or scanned.
class STVDrivenFile {
  public:
    using Text = std::optional<std::string>;
    using Date = std::optional<SQLiteDate>;

    STVDrivenFile() = default;
    // The item at the path as the disk shows it now: a file (callers set the flag), without an
    // id; no date and size 0 when it cannot be read.
    STVDrivenFile(const std::string& path, Text parentID);

    // Takes a newly read date and size; true when either differs from what the row holds.
    bool updateFileWithAttributes(Date modificationDate, uint64_t fileSize);
    // Takes a newly read change time and inode number; true when the row knew them and either
    // differs: the file was written, exchanged, replaced, renamed or had its permissions changed
    // since, whatever its size and date say. A row that did not know them takes them.
    bool updateFileWithLastingAttributes(SQLiteDate changeDate, uint64_t inode);

    // Same id and same name; a missing value equals nothing.
    bool operator==(const STVDrivenFile& other) const;
    std::string description() const;

    const Text& filePath() const { return filePath_; }
    void setFilePath(Text value) { filePath_ = std::move(value); }
    const Text& file_id() const { return file_id_; }
    void setFile_id(Text value) { file_id_ = std::move(value); }
    const Text& parent_id() const { return parent_id_; }
    void setParent_id(Text value) { parent_id_ = std::move(value); }
    const Text& device_id() const { return device_id_; }
    void setDevice_id(Text value) { device_id_ = std::move(value); }
    bool is_folder() const { return is_folder_; }
    void setIs_folder(bool value) { is_folder_ = value; }
    const Text& name_short() const { return name_short_; }
    void setName_short(Text value) { name_short_ = std::move(value); }
    const Text& name_long() const { return name_long_; }
    void setName_long(Text value) { name_long_ = std::move(value); }
    const Date& synchronized() const { return synchronized_; }
    void setSynchronized(Date value) { synchronized_ = value; }
    const Date& scanned() const { return scanned_; }
    void setScanned(Date value) { scanned_ = value; }
    int32_t retry_count() const { return retry_count_; }
    void setRetry_count(int32_t value) { retry_count_ = value; }
    const Text& courier_drive_id() const { return courier_drive_id_; }
    void setCourier_drive_id(Text value) { courier_drive_id_ = std::move(value); }
    const Text& md5() const { return md5_; }
    void setMd5(Text value) { md5_ = std::move(value); }
    const Date& modify_date() const { return modify_date_; }
    void setModify_date(Date value) { modify_date_ = value; }
    uint64_t size() const { return size_; }
    void setSize(uint64_t value) { size_ = value; }
    const Text& fcr() const { return fcr_; }
    void setFcr(Text value) { fcr_ = std::move(value); }
    // Nothing where not known (a row stored before they were kept).
    const Date& change_date() const { return change_date_; }
    void setChange_date(Date value) { change_date_ = value; }
    const std::optional<uint64_t>& inode() const { return inode_; }
    void setInode(std::optional<uint64_t> value) { inode_ = value; }

  private:
    Text filePath_;
    Text file_id_;
    Text parent_id_;
    Text device_id_;
    bool is_folder_ = false;
    Text name_short_;
    Text name_long_;
    Date synchronized_;
    Date scanned_;
    int32_t retry_count_ = 0;
    Text courier_drive_id_;
    Text md5_;
    Date modify_date_;
    uint64_t size_ = 0;
    Text fcr_;
    Date change_date_;
    std::optional<uint64_t> inode_;
};
