/*
 * Carries backup progress between an object and its dictionary form, and hands out shared,
 * snapshot or mutable versions of it. The copying constructor does the work for both copy methods,
 * so a field left out there would silently fall back to its default in each of them.
 */
#include "connector/STVDeviceBackupInfo.h"

#include "connector/STVMutableDeviceBackupInfo.h"
#include "connector/Safe.h"

using platform::Value;

// Reads through the interface's getters, so the source can be any implementation and need not be
// of this class.
STVDeviceBackupInfo::STVDeviceBackupInfo(const IDeviceBackupInfo* source) {
    if (source == nullptr) return;
    percentUploaded_ = source->percentUploaded();
    totalBackupSize_ = source->totalBackupSize();
    totalBackupFiles_ = source->totalBackupFiles();
    active_ = source->isActive();
    processingFileFullPath_ = source->processingFileFullPath();
    currentOperationName_ = source->currentOperationName();
}

std::shared_ptr<STVDeviceBackupInfo> STVDeviceBackupInfo::defaultInfo() {
    // Each call makes a new object that a shared pointer owns, so copy() on it answers the object
    // itself.
    return std::make_shared<STVDeviceBackupInfo>();
}

std::shared_ptr<STVDeviceBackupInfo> STVDeviceBackupInfo::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return nullptr;
    auto info = std::make_shared<STVDeviceBackupInfo>();
    // The percentage is read as a signed number because -1 is a valid value here, while the two
    // totals below are unsigned.
    info->percentUploaded_ = Safe::integerForKey(dictionary, kPercentUploaded);
    info->totalBackupSize_ = Safe::unsignedForKey(dictionary, kTotalBackupSize);
    info->totalBackupFiles_ = Safe::unsignedForKey(dictionary, kTotalBackupFiles);
    info->active_ = Safe::boolForKey(dictionary, kIsActive);
    info->processingFileFullPath_ = Safe::optionalStringForKey(dictionary, kProcessingFileFullPath);
    info->currentOperationName_ = Safe::optionalStringForKey(dictionary, kCurrentOperationName);
    return info;
}

Value STVDeviceBackupInfo::dictionaryRepresentation() const {
    Value dictionary = Value::Dictionary{};
    dictionary.set(kPercentUploaded, percentUploaded_);
    dictionary.set(kTotalBackupSize, totalBackupSize_);
    dictionary.set(kTotalBackupFiles, totalBackupFiles_);
    dictionary.set(kIsActive, active_);
    Safe::safeSetObject(dictionary, processingFileFullPath_, kProcessingFileFullPath);
    Safe::safeSetObject(dictionary, currentOperationName_, kCurrentOperationName);
    return dictionary;
}

std::shared_ptr<const IDeviceBackupInfo> STVDeviceBackupInfo::copy() const {
    // Sharing is enough for an owned value because its fields do not change. A value without an
    // owner, such as a local variable, is duplicated so that the result can outlive it.
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<STVDeviceBackupInfo>(this);
}

std::shared_ptr<STVMutableDeviceBackupInfo> STVDeviceBackupInfo::mutableCopy() const {
    return std::make_shared<STVMutableDeviceBackupInfo>(this);
}
