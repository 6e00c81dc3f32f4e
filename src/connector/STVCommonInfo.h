#pragma once

#include "connector/ICommonInfo.h"

// The account-wide backup summary as the user interfaces receive it.
class STVCommonInfo : public ICommonInfo {
  public:
    static constexpr const char* kIsConfiguring = "kIsConfiguring";
    static constexpr const char* kTotalToBackupKey = "kTotalToBackupKey";
    static constexpr const char* kTotalStorageKey = "kTotalStorageKey";
    static constexpr const char* kSDriveKey = "kSDriveKey";
    static constexpr const char* kDeletedKey = "kDeletedKey";
    static constexpr const char* kCompletedKey = "kCompletedKey";
    static constexpr const char* kRemainingKey = "kRemainingKey";
    static constexpr const char* kCourierDriveKey = "kCourierDriveKey";
    static constexpr const char* kTotalStorageSizeKey = "kTotalStorageSizeKey";
    static constexpr const char* kTotalToBackupSizeKey = "kTotalToBackupSizeKey";
    static constexpr const char* kSDriveSizeKey = "kSDriveSizeKey";
    static constexpr const char* kDeletedSizeKey = "kDeletedSizeKey";
    static constexpr const char* kCompletedSizeKey = "kCompletedSizeKey";
    static constexpr const char* kRemainingSizeKey = "kRemainingSizeKey";
    static constexpr const char* kCourierDriveSizeKey = "kCourierDriveSizeKey";
    static constexpr const char* kIsReceivingData = "kIsReceivingData";
    // Spelled this way by every program that reads or writes it.
    static constexpr const char* kLocalInfoKey = "kLocalIngoKey";
    static constexpr const char* kDeviceLocalIdToTotalToBackupSizeMapping =
        "kDeviceLocalIdToTotalToBackupSizeMapping";

    // Every total unset, both flags false.
    STVCommonInfo() = default;

    // Nothing when `dictionary` is not a dictionary. Entries of the wrong kind read as absent,
    // as do mapping entries that are not numbers. The local part is read as a summary without
    // a local part of its own, so nesting cannot go deeper than one level.
    static std::shared_ptr<STVCommonInfo> fromDictionary(const platform::Value& dictionary);
    // The local part is written without a local part of its own.
    platform::Value dictionaryRepresentation() const override;

    // The fourteen totals, the mapping and the flags; the local part stays behind.
    std::shared_ptr<STVCommonInfo> generateCopy() const;

    // True when the other is a summary of this class whose fourteen totals, mapping and flags
    // equal this one's. An unset total or mapping on this value counts as a difference even
    // when the other's is unset too; the local parts are not compared.
    bool isEqual(const ICommonInfo& other) const;

    Number totalToBackup() const override { return totalToBackup_; }
    void setTotalToBackup(Number value) override { totalToBackup_ = value; }
    Number completed() const override { return completed_; }
    void setCompleted(Number value) override { completed_ = value; }
    Number remaining() const override { return remaining_; }
    void setRemaining(Number value) override { remaining_ = value; }
    Number deleted() const override { return deleted_; }
    void setDeleted(Number value) override { deleted_ = value; }
    Number courierDrive() const override { return courierDrive_; }
    void setCourierDrive(Number value) override { courierDrive_ = value; }
    Number sDrive() const override { return sDrive_; }
    void setSDrive(Number value) override { sDrive_ = value; }
    Number totalStorage() const override { return totalStorage_; }
    void setTotalStorage(Number value) override { totalStorage_ = value; }
    bool isConfiguring() const override { return isConfiguring_; }
    void setIsConfiguring(bool value) override { isConfiguring_ = value; }
    bool isReceivingData() const override { return isReceivingData_; }
    void setIsReceivingData(bool value) override { isReceivingData_ = value; }
    Number totalToBackupSize() const override { return totalToBackupSize_; }
    void setTotalToBackupSize(Number value) override { totalToBackupSize_ = value; }
    Number completedSize() const override { return completedSize_; }
    void setCompletedSize(Number value) override { completedSize_ = value; }
    Number remainingSize() const override { return remainingSize_; }
    void setRemainingSize(Number value) override { remainingSize_ = value; }
    Number deletedSize() const override { return deletedSize_; }
    void setDeletedSize(Number value) override { deletedSize_ = value; }
    Number courierDriveSize() const override { return courierDriveSize_; }
    void setCourierDriveSize(Number value) override { courierDriveSize_ = value; }
    Number sDriveSize() const override { return sDriveSize_; }
    void setSDriveSize(Number value) override { sDriveSize_ = value; }
    Number totalStorageSize() const override { return totalStorageSize_; }
    void setTotalStorageSize(Number value) override { totalStorageSize_ = value; }
    const std::optional<SizeMapping>& deviceLocalIdToTotalToBackupSizeMapping() const override {
        return mapping_;
    }
    void setDeviceLocalIdToTotalToBackupSizeMapping(std::optional<SizeMapping> value) override {
        mapping_ = std::move(value);
    }
    std::shared_ptr<const ICommonInfo> localInfo() const override { return localInfo_; }
    void setLocalInfo(std::shared_ptr<const ICommonInfo> value) override {
        localInfo_ = std::move(value);
    }

  private:
    static platform::Value encode(const ICommonInfo& info, bool withLocalInfo);
    static std::shared_ptr<STVCommonInfo> decode(const platform::Value& dictionary,
                                                 bool withLocalInfo);

    Number totalToBackup_, completed_, remaining_, deleted_, courierDrive_, sDrive_, totalStorage_;
    Number totalToBackupSize_, completedSize_, remainingSize_, deletedSize_, courierDriveSize_,
        sDriveSize_, totalStorageSize_;
    bool isConfiguring_ = false;
    bool isReceivingData_ = false;
    std::optional<SizeMapping> mapping_;
    std::shared_ptr<const ICommonInfo> localInfo_;
};
