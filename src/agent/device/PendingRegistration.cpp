/*
 * Stores a registration under way as a property list beside the volume's database, and later works
 * out which device it made. recordFor notes the devices known beforehand and write saves them; on
 * a later attempt read loads the record and deviceMadeBy compares it with the devices listed by
 * then. The ids kept in the user's preferences narrow that choice further. A doubtful case gives
 * no device, so that a wrong one is not adopted.
 */
#include "agent/device/PendingRegistration.h"

#include <algorithm>

#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "common/database/DatabaseFileTrust.h"
#include "platform/FileContents.h"
#include "platform/MountTable.h"
#include "platform/PropertyList.h"

namespace {

constexpr const char* kSuffix = "-registration";
constexpr const char* kNameKey = "name";
constexpr const char* kKnownDeviceIdsKey = "knownDeviceIds";
constexpr const char* kVolumeUUIDKey = "volumeUUID";
constexpr const char* kVolumeLabelKey = "volumeLabel";
// 1 << 20 is 1,048,576 bytes (1 MiB), the size limit handed to readContents.
constexpr std::size_t kMaxRecordSize = 1 << 20;
constexpr const char* kRegisteredHereKey = "RegisteredDeviceIDs";

}  // namespace

// For "/a/b.db" this gives "/a/b.db-registration". write, read and remove all take the database's
// path and come through here, so they agree on the file.
std::string PendingRegistration::pathForDatabase(const std::string& databasePath) {
    return databasePath + kSuffix;
}

bool PendingRegistration::write(const std::string& databasePath, const Record& record) {
    const std::string path = pathForDatabase(databasePath);
    if (DatabaseFileTrust::refusalOfFile(path)) return false;
    platform::Value::Array known;
    for (const auto& id : record.knownDeviceIds) known.emplace_back(id);
    platform::Value::Dictionary dictionary{{kNameKey, record.name},
                                           {kKnownDeviceIdsKey, platform::Value(known)}};
    // The two volume keys are written together or not at all, because read accepts a volume only
    // when it finds both.
    if (record.volume) {
        dictionary.emplace(kVolumeUUIDKey, record.volume->uuid);
        dictionary.emplace(kVolumeLabelKey, record.volume->label);
    }
    const auto text = platform::plist::toXml(platform::Value(std::move(dictionary)));
    platform::files::ReplaceOptions options;
    options.newFileMode = 0600;
    options.exactMode = true;
    // Following a link here would replace the contents of whatever file the link points to.
    options.followSymlink = false;
    // When the record cannot be turned into XML, the file on disk is left untouched and the answer
    // is false.
    return text && platform::files::replaceContents(path, *text, options);
}

std::optional<PendingRegistration::Record> PendingRegistration::read(
    const std::string& databasePath) {
    const std::string path = pathForDatabase(databasePath);
    // Both tests come before the file is opened, so nothing of a refused file is parsed.
    if (!DatabaseFileTrust::isOwnFile(path) || DatabaseFileTrust::refusalOfFile(path)) {
        return std::nullopt;
    }
    const auto bytes = platform::files::readContents(path, kMaxRecordSize, false);
    const auto value = bytes ? platform::plist::fromBytes(*bytes) : std::nullopt;
    // The name is the one value a record must have: missing bytes, an unreadable list and a name
    // that is not text all end in no record.
    const std::string* name = value ? (*value)[kNameKey].asText() : nullptr;
    if (!name) return std::nullopt;
    Record record{*name, {}, std::nullopt};
    const std::string* uuid = (*value)[kVolumeUUIDKey].asText();
    const std::string* label = (*value)[kVolumeLabelKey].asText();
    // With only one of the two present the volume stays empty, and isFor then turns the record
    // away.
    if (uuid && label) record.volume = Volume{*uuid, *label};
    if (const auto* known = (*value)[kKnownDeviceIdsKey].asArray()) {
        for (const auto& id : *known) {
            // Entries that are not text are skipped, and a missing list leaves the ids empty;
            // neither makes the record invalid.
            if (const std::string* text = id.asText()) record.knownDeviceIds.push_back(*text);
        }
    }
    return record;
}

void PendingRegistration::remove(const std::string& databasePath) {
    DatabaseFileTrust::removeOwnFile(pathForDatabase(databasePath));
}

PendingRegistration::Volume PendingRegistration::volumeAt(const std::string& mountPoint) {
    // Both values stay empty when no mount has exactly this mount point. The paths are compared as
    // they stand, so "/media/x/" does not find "/media/x".
    Volume volume;
    // The mount seen at the mount point is the last one made there.
    for (const auto& mounted : platform::MountTable::current()->volumes()) {
        if (mounted.mountPoint == mountPoint) volume = Volume{mounted.uuid, mounted.name};
    }
    return volume;
}

// For the name "Stick" and the devices 1 "Stick", 2 "Disk" and 3 "Stick", the record holds the ids
// 1 and 3. Device 2 can be left out because deviceMadeBy looks only at devices of the recorded
// name. The list must be fetched before the request is sent; otherwise the new device would count
// as known and never be found.
PendingRegistration::Record PendingRegistration::recordFor(
    const std::string& name, const Volume& volume, const std::vector<STVDeviceInfo>& devices) {
    Record record{name, {}, volume};
    for (const auto& device : devices) {
        if (device.deviceName() == name && device.deviceId()) {
            record.knownDeviceIds.push_back(*device.deviceId());
        }
    }
    return record;
}

// Volumes are equal only when UUID and label both match, so a volume relabelled since the record
// was written no longer fits it.
bool PendingRegistration::isFor(const Record& record, const std::string& name,
                                const Volume& volume) {
    // A record of an earlier version names no volume: it may have come with the stick from
    // anyone, so it adopts nothing and the volume is registered anew.
    return record.volume && *record.volume == volume && record.name == name;
}

// Suppose the record for "Stick" knows id 1, and the account now has "Stick" devices 1, 2 and 3,
// with 2 in `registeredHere`. Devices 1 and 2 are passed over, and 3 is the answer if it holds no
// files. One more empty, unlisted "Stick" device 4 would make the answer nothing.
std::optional<std::string> PendingRegistration::deviceMadeBy(
    const Record& record, const std::string& name, const Volume& volume,
    const std::vector<STVDeviceInfo>& devices, const std::vector<std::string>& registeredHere) {
    if (!isFor(record, name, volume)) return std::nullopt;
    const auto listed = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    std::optional<std::string> made;
    for (const auto& device : devices) {
        const auto& id = device.deviceId();
        if (device.deviceName() != record.name || !id || id->empty()) continue;
        if (listed(record.knownDeviceIds, *id) || listed(registeredHere, *id)) continue;
        // Its files came from a volume that knew the id: not from the interrupted call's.
        if (device.deviceFileCount() > 0 || device.deviceSizeBytes() > 0) continue;
        if (made) return std::nullopt;  // two new devices of the name: neither is surely it
        // Kept, not returned at once, because the rest of the list may hold a second candidate.
        made = *id;
    }
    return made;
}

std::vector<std::string> PendingRegistration::registeredHere() {
    std::vector<std::string> ids;
    // A preference that is not set, or is not an array, gives an empty list.
    const auto value = STVUserDefaults::standardUserDefaults().objectForKey(kRegisteredHereKey);
    if (const auto* listed = value.asArray()) {
        for (const auto& id : *listed) {
            if (const std::string* text = id.asText()) ids.push_back(*text);
        }
    }
    return ids;
}

void PendingRegistration::noteRegisteredHere(const std::string& deviceId) {
    auto ids = registeredHere();
    // An id already listed is not added twice, and the preferences are not saved again for it.
    if (std::find(ids.begin(), ids.end(), deviceId) != ids.end()) return;
    // The whole list is written anew with the new id at the end; entries that are not text are
    // dropped, since registeredHere passes over them.
    platform::Value::Array listed;
    for (const auto& id : ids) listed.emplace_back(id);
    listed.emplace_back(deviceId);
    auto& preferences = STVUserDefaults::standardUserDefaults();
    preferences.setObject(platform::Value(listed), kRegisteredHereKey);
    // The new list is already set at this point. A failed save is only logged as a warning and the
    // caller is not told.
    if (!preferences.synchronize()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, deviceId,
            "Could not save the preferences with the id of a newly registered device", false);
    }
}
