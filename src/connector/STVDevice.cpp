/*
 * Moves a volume record between an immutable object, its mutable counterpart and a keyed
 * dictionary. Encoding and decoding use the same seven keys, so a new field has to be added to
 * both and to the copying constructor, or it is lost on one of the paths. Unknown device types are
 * filtered on decoding, not on copying.
 */
#include "connector/STVDevice.h"

#include "connector/STVMutableDevice.h"
#include "connector/Safe.h"

using platform::Value;

uint64_t filteredDeviceType(uint64_t deviceType) {
    return deviceType <= 5 ? deviceType : 0;
}

STVDevice::STVDevice(const IDevice* source) {
    if (source == nullptr) return;
    localID_ = source->localID();
    serverID_ = source->serverID();
    lastKnownMountPoint_ = source->lastKnownMountPoint();
    lastKnownName_ = source->lastKnownName();
    deviceType_ = source->deviceType();
    specificMacFileSystem_ = source->specificMacFileSystem();
    readOnly_ = source->readOnly();
}

std::shared_ptr<STVDevice> STVDevice::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return nullptr;
    auto device = std::make_shared<STVDevice>();
    device->localID_ = Safe::optionalStringForKey(dictionary, kLocalIDKey);
    device->serverID_ = Safe::optionalStringForKey(dictionary, kServerIDKey);
    device->lastKnownMountPoint_ = Safe::optionalStringForKey(dictionary, kMountPointKey);
    device->lastKnownName_ = Safe::optionalStringForKey(dictionary, kNameKey);
    // Written signed; read back through the same conversion, so -1 becomes a huge code and 0.
    device->deviceType_ =
        filteredDeviceType(static_cast<uint64_t>(Safe::integerForKey(dictionary, kDeviceTypeKey)));
    device->specificMacFileSystem_ = Safe::boolForKey(dictionary, kSpecificMacFileSystem);
    device->readOnly_ = Safe::boolForKey(dictionary, kReadOnly);
    return device;
}

Value STVDevice::dictionaryRepresentation() const {
    Value dictionary = Value::Dictionary{};
    Safe::safeSetObject(dictionary, localID_, kLocalIDKey);
    Safe::safeSetObject(dictionary, serverID_, kServerIDKey);
    Safe::safeSetObject(dictionary, lastKnownMountPoint_, kMountPointKey);
    Safe::safeSetObject(dictionary, lastKnownName_, kNameKey);
    // The code is written as it stands: a 7 taken over from another source is stored as 7 and
    // turns into 0 when the dictionary is decoded.
    dictionary.set(kDeviceTypeKey, static_cast<int64_t>(deviceType_));
    dictionary.set(kSpecificMacFileSystem, specificMacFileSystem_);
    dictionary.set(kReadOnly, readOnly_);
    return dictionary;
}

std::shared_ptr<const STVDevice> STVDevice::copy() const {
    // The lock fails for a record that no shared pointer owns, such as one on the stack. That
    // record may end before the caller is done with the result, so its fields are copied into a
    // new object instead.
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<STVDevice>(this);
}

std::shared_ptr<STVMutableDevice> STVDevice::mutableCopy() const {
    return std::make_shared<STVMutableDevice>(this);
}
