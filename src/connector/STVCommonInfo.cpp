/*
 * Translates a backup summary to and from a dictionary, copies it and compares it. A single table
 * ties each total's key to its getter and setter, and encoding, decoding and equality all loop
 * over it. The public conversions start encode or decode with the local part switched on, and
 * these call themselves once more with it switched off.
 */
#include "connector/STVCommonInfo.h"

#include "connector/Safe.h"

using platform::Value;

namespace {

using Number = ICommonInfo::Number;

// The fourteen totals with their keys, in the order in which equality compares them.
struct Total {
    const char* key;
    // Pointers to the interface's virtual members: a call through them runs the override of the
    // actual object, so the table also serves summaries of another class.
    Number (ICommonInfo::*get)() const;
    void (ICommonInfo::*set)(Number);
};

// A new total needs a row here; without it, the total is neither written nor read, and isEqual
// ignores it.
constexpr Total kTotals[] = {
    {STVCommonInfo::kTotalToBackupKey, &ICommonInfo::totalToBackup, &ICommonInfo::setTotalToBackup},
    {STVCommonInfo::kCompletedKey, &ICommonInfo::completed, &ICommonInfo::setCompleted},
    {STVCommonInfo::kRemainingKey, &ICommonInfo::remaining, &ICommonInfo::setRemaining},
    {STVCommonInfo::kDeletedKey, &ICommonInfo::deleted, &ICommonInfo::setDeleted},
    {STVCommonInfo::kCourierDriveKey, &ICommonInfo::courierDrive, &ICommonInfo::setCourierDrive},
    {STVCommonInfo::kSDriveKey, &ICommonInfo::sDrive, &ICommonInfo::setSDrive},
    {STVCommonInfo::kTotalStorageKey, &ICommonInfo::totalStorage, &ICommonInfo::setTotalStorage},
    {STVCommonInfo::kTotalToBackupSizeKey, &ICommonInfo::totalToBackupSize,
     &ICommonInfo::setTotalToBackupSize},
    {STVCommonInfo::kCompletedSizeKey, &ICommonInfo::completedSize, &ICommonInfo::setCompletedSize},
    {STVCommonInfo::kRemainingSizeKey, &ICommonInfo::remainingSize, &ICommonInfo::setRemainingSize},
    {STVCommonInfo::kDeletedSizeKey, &ICommonInfo::deletedSize, &ICommonInfo::setDeletedSize},
    {STVCommonInfo::kCourierDriveSizeKey, &ICommonInfo::courierDriveSize,
     &ICommonInfo::setCourierDriveSize},
    {STVCommonInfo::kSDriveSizeKey, &ICommonInfo::sDriveSize, &ICommonInfo::setSDriveSize},
    {STVCommonInfo::kTotalStorageSizeKey, &ICommonInfo::totalStorageSize,
     &ICommonInfo::setTotalStorageSize},
};

}  // namespace

// Takes the interface rather than this class because the local part may be any ICommonInfo.
Value STVCommonInfo::encode(const ICommonInfo& info, bool withLocalInfo) {
    Value dictionary = Value::Dictionary{};
    dictionary.set(kIsConfiguring, info.isConfiguring());
    dictionary.set(kIsReceivingData, info.isReceivingData());
    for (const auto& total : kTotals) {
        // Tests whether a number is present, not whether it is nonzero, so a total of 0 is
        // written.
        if (Number value = (info.*total.get)()) dictionary.set(total.key, *value);
    }
    if (const auto& mapping = info.deviceLocalIdToTotalToBackupSizeMapping()) {
        Value::Dictionary entries;
        for (const auto& [localID, size] : *mapping) entries.emplace(localID, size);
        dictionary.set(kDeviceLocalIdToTotalToBackupSizeMapping, Value(std::move(entries)));
    }
    if (withLocalInfo && info.localInfo()) {
        // Passing false ends the recursion after one level, even if the local part has a local
        // part of its own.
        dictionary.set(kLocalInfoKey, encode(*info.localInfo(), false));
    }
    return dictionary;
}

std::shared_ptr<STVCommonInfo> STVCommonInfo::decode(const Value& dictionary, bool withLocalInfo) {
    if (!dictionary.isDictionary()) return nullptr;
    auto info = std::make_shared<STVCommonInfo>();
    info->isConfiguring_ = Safe::boolForKey(dictionary, kIsConfiguring);
    info->isReceivingData_ = Safe::boolForKey(dictionary, kIsReceivingData);
    for (const auto& total : kTotals) {
        // Checked first so that a missing or non-numeric entry leaves the total unset instead of
        // turning it into 0.
        if (const Value* number = Safe::numberForKey(dictionary, total.key)) {
            ((*info).*total.set)(Safe::integerValue(*number));
        }
    }
    if (const Value* mapping =
            Safe::dictionaryForKey(dictionary, kDeviceLocalIdToTotalToBackupSizeMapping)) {
        SizeMapping sizes;
        for (const auto& [localID, size] : *mapping->asDictionary()) {
            // Drops single bad entries and keeps the rest: {"a": 5, "b": "x"} gives {"a": 5}.
            if (Safe::numberForKey(*mapping, localID)) sizes[localID] = Safe::integerValue(size);
        }
        // Set even if no entry survived, so the result is then an empty mapping, not an unset one.
        info->mapping_ = std::move(sizes);
    }
    if (withLocalInfo) {
        if (const Value* local = Safe::dictionaryForKey(dictionary, kLocalInfoKey)) {
            info->localInfo_ = decode(*local, false);
        }
    }
    return info;
}

std::shared_ptr<STVCommonInfo> STVCommonInfo::fromDictionary(const Value& dictionary) {
    return decode(dictionary, true);
}

Value STVCommonInfo::dictionaryRepresentation() const {
    return encode(*this, true);
}

// The copy has its own totals and mapping, so later changes to either object do not reach the
// other.
std::shared_ptr<STVCommonInfo> STVCommonInfo::generateCopy() const {
    auto copy = std::make_shared<STVCommonInfo>(*this);
    copy->localInfo_.reset();
    return copy;
}

bool STVCommonInfo::isEqual(const ICommonInfo& other) const {
    // The cast also accepts classes derived from STVCommonInfo.
    if (dynamic_cast<const STVCommonInfo*>(&other) == nullptr) return false;
    for (const auto& total : kTotals) {
        Number mine = (this->*total.get)();
        // As an unset total fails at once, a freshly made summary is not even equal to itself.
        if (!mine || mine != (other.*total.get)()) return false;
    }
    // Compares device identifiers and sizes by value, so one extra device makes a difference.
    if (!mapping_ || mapping_ != other.deviceLocalIdToTotalToBackupSizeMapping()) return false;
    return isConfiguring_ == other.isConfiguring() && isReceivingData_ == other.isReceivingData();
}
