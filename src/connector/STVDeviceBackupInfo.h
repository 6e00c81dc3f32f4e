#pragma once

#include "connector/IDeviceBackupInfo.h"

class STVMutableDeviceBackupInfo;

// The backup progress of one device; never changed once made, so one object is shared freely.
class STVDeviceBackupInfo : public IDeviceBackupInfo,
                            public std::enable_shared_from_this<STVDeviceBackupInfo> {
  public:
    static constexpr const char* kPercentUploaded = "kPercentUploaded";
    static constexpr const char* kTotalBackupSize = "kTotalBackupSize";
    static constexpr const char* kTotalBackupFiles = "kTotalBackupFiles";
    static constexpr const char* kIsActive = "kIsActive";
    static constexpr const char* kProcessingFileFullPath = "kProcessingFileFullPath";
    static constexpr const char* kCurrentOperationName = "kCurrentOperationName";

    // The empty value: no upload (-1), no totals, inactive, no texts.
    STVDeviceBackupInfo() = default;
    // A copy of the source's fields; nullptr gives the empty value.
    explicit STVDeviceBackupInfo(const IDeviceBackupInfo* source);
    static std::shared_ptr<STVDeviceBackupInfo> defaultInfo();

    // Nothing when `dictionary` is not a dictionary. Absent numbers read as 0, unlike the
    // empty value's -1, as every writer puts them in.
    static std::shared_ptr<STVDeviceBackupInfo> fromDictionary(const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const override;

    // This very value when owned by a shared pointer; a mutable value answers a snapshot.
    std::shared_ptr<const IDeviceBackupInfo> copy() const override;
    std::shared_ptr<STVMutableDeviceBackupInfo> mutableCopy() const;

    int64_t percentUploaded() const override { return percentUploaded_; }
    uint64_t totalBackupSize() const override { return totalBackupSize_; }
    uint64_t totalBackupFiles() const override { return totalBackupFiles_; }
    bool isActive() const override { return active_; }
    const std::optional<std::string>& processingFileFullPath() const override {
        return processingFileFullPath_;
    }
    const std::optional<std::string>& currentOperationName() const override {
        return currentOperationName_;
    }

  protected:
    int64_t percentUploaded_ = -1;
    uint64_t totalBackupSize_ = 0;
    uint64_t totalBackupFiles_ = 0;
    bool active_ = false;
    std::optional<std::string> processingFileFullPath_;
    std::optional<std::string> currentOperationName_;
};
