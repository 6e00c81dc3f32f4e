/*
 * Builds, copies and encodes device list entries, each joining a device, three flags and optional
 * backup progress. Immutable entries come from create or fromDictionary, and both turn down input
 * without a device before they allocate anything. Copies share the device and progress objects,
 * while the dictionary form nests their full contents.
 */
#include "connector/STVDeviceWithBackupInfo.h"

#include "connector/STVDevice.h"
#include "connector/STVDeviceBackupInfo.h"
#include "connector/STVMutableDeviceWithBackupInfo.h"
#include "connector/Safe.h"

using platform::Value;

namespace {

// Lets make_shared reach the protected constructor for the immutable entries made here.
struct ImmutableEntry : STVDeviceWithBackupInfo {};

}  // namespace

// Copies the pointers, not the objects behind them. Both create and mutableCopy rely on this, so a
// new field has to be added here to reach either kind of copy.
void STVDeviceWithBackupInfo::takeFields(const STVDeviceWithBackupInfo& source) {
    device_ = source.device_;
    mounted_ = source.mounted_;
    backupEnabled_ = source.backupEnabled_;
    scanning_ = source.scanning_;
    backupInfo_ = source.backupInfo_;
}

std::shared_ptr<STVDeviceWithBackupInfo> STVDeviceWithBackupInfo::create(
    const STVDeviceWithBackupInfo* source) {
    if (source == nullptr || !source->device_) return nullptr;
    auto entry = std::make_shared<ImmutableEntry>();
    entry->takeFields(*source);
    return entry;
}

std::shared_ptr<STVDeviceWithBackupInfo> STVDeviceWithBackupInfo::fromDictionary(
    const Value& dictionary) {
    const Value* device = Safe::dictionaryForKey(dictionary, kDeviceKey);
    if (device == nullptr) return nullptr;
    auto entry = std::make_shared<ImmutableEntry>();
    // The device decoder gives nothing only for a value that is not a dictionary, so the rule that
    // an immutable entry has a device rests on the lookup above.
    entry->device_ = STVDevice::fromDictionary(*device);
    entry->mounted_ = Safe::boolForKey(dictionary, kMountedKey);
    entry->backupEnabled_ = Safe::boolForKey(dictionary, kBackupEnabledKey);
    entry->scanning_ = Safe::boolForKey(dictionary, kScanning);
    // Progress is optional: without it the pointer stays null and the entry is still returned.
    if (const Value* info = Safe::dictionaryForKey(dictionary, kBackupInfoKey)) {
        entry->backupInfo_ = STVDeviceBackupInfo::fromDictionary(*info);
    }
    return entry;
}

Value STVDeviceWithBackupInfo::dictionaryRepresentation() const {
    Value dictionary = Value::Dictionary{};
    // A mutable entry may still lack its device. Its dictionary then has no device key, and
    // fromDictionary answers nothing for it.
    if (device_) dictionary.set(kDeviceKey, device_->dictionaryRepresentation());
    dictionary.set(kMountedKey, mounted_);
    dictionary.set(kBackupEnabledKey, backupEnabled_);
    dictionary.set(kScanning, scanning_);
    if (backupInfo_) dictionary.set(kBackupInfoKey, backupInfo_->dictionaryRepresentation());
    return dictionary;
}

std::shared_ptr<const STVDeviceWithBackupInfo> STVDeviceWithBackupInfo::copy() const {
    if (auto self = weak_from_this().lock()) return self;
    return create(this);
}

std::shared_ptr<STVMutableDeviceWithBackupInfo> STVDeviceWithBackupInfo::mutableCopy() const {
    // Unlike create, this does not ask for a device, as a mutable entry may be without one.
    auto entry = std::make_shared<STVMutableDeviceWithBackupInfo>();
    entry->takeFields(*this);
    return entry;
}
