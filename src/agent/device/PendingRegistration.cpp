#include "agent/device/PendingRegistration.h"

#include <algorithm>

#include "common/database/DatabaseFileTrust.h"
#include "platform/FileContents.h"
#include "platform/PropertyList.h"

namespace {

constexpr const char* kSuffix = "-registration";
constexpr const char* kNameKey = "name";
constexpr const char* kKnownDeviceIdsKey = "knownDeviceIds";
constexpr std::size_t kMaxRecordSize = 1 << 20;

}  // namespace

std::string PendingRegistration::pathForDatabase(const std::string& databasePath) {
    return databasePath + kSuffix;
}

bool PendingRegistration::write(const std::string& databasePath, const Record& record) {
    const std::string path = pathForDatabase(databasePath);
    if (DatabaseFileTrust::refusalOfFile(path)) return false;
    platform::Value::Array known;
    for (const auto& id : record.knownDeviceIds) known.emplace_back(id);
    const auto text = platform::plist::toXml(platform::Value::dictionary(
        {{kNameKey, record.name}, {kKnownDeviceIdsKey, platform::Value(known)}}));
    platform::files::ReplaceOptions options;
    options.newFileMode = 0600;
    options.exactMode = true;
    options.followSymlink = false;
    return text && platform::files::replaceContents(path, *text, options);
}

std::optional<PendingRegistration::Record> PendingRegistration::read(
    const std::string& databasePath) {
    const std::string path = pathForDatabase(databasePath);
    if (!DatabaseFileTrust::isOwnFile(path) || DatabaseFileTrust::refusalOfFile(path)) {
        return std::nullopt;
    }
    const auto bytes = platform::files::readContents(path, kMaxRecordSize, false);
    const auto value = bytes ? platform::plist::fromBytes(*bytes) : std::nullopt;
    const std::string* name = value ? (*value)[kNameKey].asText() : nullptr;
    if (!name) return std::nullopt;
    Record record{*name, {}};
    if (const auto* known = (*value)[kKnownDeviceIdsKey].asArray()) {
        for (const auto& id : *known) {
            if (const std::string* text = id.asText()) record.knownDeviceIds.push_back(*text);
        }
    }
    return record;
}

void PendingRegistration::remove(const std::string& databasePath) {
    DatabaseFileTrust::removeOwnFile(pathForDatabase(databasePath));
}

PendingRegistration::Record PendingRegistration::recordFor(
    const std::string& name, const std::vector<STVDeviceInfo>& devices) {
    Record record{name, {}};
    for (const auto& device : devices) {
        if (device.deviceName() == name && device.deviceId()) {
            record.knownDeviceIds.push_back(*device.deviceId());
        }
    }
    return record;
}

std::optional<std::string> PendingRegistration::deviceMadeBy(
    const Record& record, const std::vector<STVDeviceInfo>& devices) {
    std::optional<std::string> made;
    for (const auto& device : devices) {
        const auto& id = device.deviceId();
        if (device.deviceName() != record.name || !id || id->empty()) continue;
        const auto& known = record.knownDeviceIds;
        if (std::find(known.begin(), known.end(), *id) != known.end()) continue;
        if (made) return std::nullopt;  // two new devices of the name: neither is surely it
        made = *id;
    }
    return made;
}
