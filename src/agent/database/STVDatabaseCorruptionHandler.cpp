/*
 * Tells the user that a device's configuration database is corrupted, through the log and a
 * desktop alert. A caller with a mount point has it turned into a short device name first; a
 * caller that already has a name enters one step later, and both end in the same alert. The
 * handler is one object for the whole process and keeps no state between reports.
 */
#include "agent/database/STVDatabaseCorruptionHandler.h"

#include <filesystem>

#include "common/STVLogger.h"
#include "common/VolumePath.h"
#include "platform/UserAlert.h"

namespace {

// Made when the program loads, before any thread could race to make it.
[[maybe_unused]] STVDatabaseCorruptionHandler& sharedHandler =
    STVDatabaseCorruptionHandler::defaultHandler();

void logCorruption(const std::string& name) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "", "Configuration has become corrupted on the device `" + name + "'",
        true);
}

}  // namespace

STVDatabaseCorruptionHandler& STVDatabaseCorruptionHandler::defaultHandler() {
    static STVDatabaseCorruptionHandler handler;
    return handler;
}

// An empty mount point counts as the root. The name is the last component of the path, so
// "/media/disk" gives "disk"; a path that plainLocalPath cannot convert comes back as it was
// given.
std::string STVDatabaseCorruptionHandler::humanReadableNameOfDeviceWithMountPoint(
    const std::string& mountPoint) const {
    const auto path = plainLocalPath(mountPoint.empty() ? "/" : mountPoint);
    // The root has no last component: filename() of "/" is empty and would leave the messages
    // without a device name, so "/" itself is returned.
    if (!path || *path == "/") return path.value_or(mountPoint);
    return std::filesystem::path(*path).filename().native();
}

void STVDatabaseCorruptionHandler::handleCorruptionOfDatabaseOnDeviceWithMountPoint(
    const std::string& mountPoint) {
    const std::string name = humanReadableNameOfDeviceWithMountPoint(mountPoint);
    logCorruption(name);
    handleCorruptionOfDatabaseOnDeviceWithHumanReadableName(name);
}

void STVDatabaseCorruptionHandler::handleCorruptionOfDatabaseOnDeviceWithHumanReadableName(
    const std::string& name) {
    logCorruption(name);
    platform::UserAlert::Alert alert;
    alert.header = alertHeader();
    alert.message = alertMessage(name);
    alert.buttonTitle = "OK";
    alert.level = platform::UserAlert::Level::Caution;
    alert.staysUntilAnswered = true;
    // The lambda holds its own copy of the alert, so the text is still there if the answer comes
    // after this function has returned.
    platform::UserAlert::post(alert, [alert](bool delivered) {
        // Without a desktop to show it, the log is where the user's support will look.
        if (!delivered) {
            STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "",
                                                    alert.header + " " + alert.message, false);
        }
    });
}

std::string STVDatabaseCorruptionHandler::alertHeader() {
    return "Configuration has become corrupted.";
}

std::string STVDatabaseCorruptionHandler::alertMessage(const std::string& name) {
    return "Your configuration for " + name +
           " has become corrupted. Please re-configure the device to proceed with backing it "
           "up.\nYour backed up files are still available on (s) Drive or on the Stovari Online "
           "storage.";
}
