/*
 * Keeps a property-list dictionary on disk for one user and repairs it when it is missing,
 * unreadable or empty. The constructor settles where the file lies and, for another user, who
 * shall own it, then runs the check; later each read parses the file afresh and each write
 * replaces it whole. lock_ is not recursive, and the check may take it through
 * writeDefaultSettingsForUserIfNeed(), so the check has to be called while the lock is free. An
 * empty appSupportFilePath_ marks an object without a usable folder, for which reads give null and
 * writes do nothing.
 */
#include "common/STVAppSupport.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

using platform::Value;
namespace files = platform::files;
namespace paths = platform::paths;
namespace plist = platform::plist;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::optional<files::Ownership> ownershipOf(const std::string& userName) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fixed size as a fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown name is no error for getpwnam_r: it returns 0 and leaves found null, so both are
    // tested.
    if (getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return files::Ownership{found->pw_uid, found->pw_gid};
}

}  // namespace

STVAppSupport::STVAppSupport() : STVAppSupport(paths::currentUserName()) {}

STVAppSupport::STVAppSupport(const std::string& userName) : macUserName_(userName) {
    forAnotherUser_ = !userName.empty() && userName != paths::currentUserName();
    auto folder = paths::userApplicationSupport(userName);
    if (!folder) return;
    if (forAnotherUser_) {
        // Everything below the home belongs to the user, who could plant links there.
        auto home = paths::homeDirectoryOfUser(userName);
        auto owner = ownershipOf(userName);
        // Returning here leaves appSupportFilePath_ empty, which turns the object off. The added
        // "/" keeps the home "/home/ann" from matching "/home/anna/x"; for "/home/ann/x/y" the
        // part below the base becomes "x/y".
        if (!home || !owner || !folder->starts_with(*home + "/")) return;
        folderBase_ = *home;
        folderBelowBase_ = folder->substr(home->size() + 1);
        owner_ = *owner;
    } else {
        // Assigned as a string: GCC 12 warns falsely (-Wrestrict) about assigning the literal.
        folderBase_ = std::string("/");
        folderBelowBase_ = *folder;
    }
    appSupportFilePath_ = *folder + "/" + kSettingsFileName;
    checkUserAppSupportFileAndRestoreIfNeed();
}

void STVAppSupport::writeKey(const std::string& key, const Value& value) {
    if (key.empty() || value.isNull()) return;
    checkUserAppSupportFileAndRestoreIfNeed();
    std::optional<std::string> xml;
    {
        // The lock ends with this block because the check that follows may take it again, which
        // would deadlock.
        std::lock_guard guard(lock_);
        auto settings = readSettings();
        // If the file is still unusable after the repair, nothing is written, so it never ends up
        // holding this one key alone.
        if (!settings) return;
        settings->set(key, value);
        xml = plist::toXml(*settings);
    }
    if (!xml) return;
    // The file may have gone while the lock was free.
    checkUserAppSupportFileAndRestoreIfNeed();
    std::lock_guard guard(lock_);
    replaceSettings(*xml);
}

void STVAppSupport::writeKey(const std::string& key, const Value& value, const std::string&) {
    writeKey(key, value);
}

Value STVAppSupport::readKey(const std::string& key) {
    std::lock_guard guard(lock_);
    auto settings = readSettings();
    return settings ? (*settings)[key] : Value();
}

Value STVAppSupport::readKey(const std::string& key, const std::string&) {
    return readKey(key);
}

// Overwrites the four switches even where they are already set; other keys pass through unchanged.
Value STVAppSupport::withDefaults(Value settings) {
    settings.set("HideDesktopItem", false);
    settings.set("kFinderOverlayEnabledKey", true);
    settings.set("KeepAlive", true);
    settings.set("RunAtLoad", true);
    return settings;
}

// Writes on every call; whether there is a need is decided by the caller. Other keys survive if
// the file can be read, otherwise the defaults start from an empty dictionary. Takes lock_ itself.
void STVAppSupport::writeDefaultSettingsForUserIfNeed() {
    std::lock_guard guard(lock_);
    Value settings = withDefaults(readSettings().value_or(Value::dictionary({})));
    if (auto xml = plist::toXml(settings)) replaceSettings(*xml);
}

void STVAppSupport::restoreUserAppSupportFile() {
    platform::FileDescriptor folder = openFolder(true);
    if (!folder.isOpen()) return;
    // Removes the name only: a link planted here is dropped, never followed.
    unlinkat(folder.get(), kSettingsFileName, 0);
    auto seed = files::readContents(paths::systemApplicationSupport() + "/" + kSettingsFileName,
                                    plist::kMaxFileSize);
    if (seed) replaceSettings(*seed);
}

void STVAppSupport::checkUserAppSupportFileAndRestoreIfNeed() {
    if (appSupportFilePath_.empty()) return;
    if (fileExists()) {
        auto settings = readSettings();
        // An empty dictionary counts as damaged too. asDictionary() is reached only with settings
        // present, and readSettings() lets nothing but dictionaries through.
        if (!settings || settings->asDictionary()->empty()) writeDefaultSettingsForUserIfNeed();
        return;
    }
    // The seed comes first and the defaults go on top of it, so its other keys are kept while the
    // four switches get their standard values.
    restoreUserAppSupportFile();
    writeDefaultSettingsForUserIfNeed();
}

platform::FileDescriptor STVAppSupport::openFolder(bool create) const {
    if (appSupportFilePath_.empty()) return {};
    return files::openFolder(folderBase_, folderBelowBase_,
                             {.create = create,
                              .mode = kFolderMode,
                              .owner = owner_,
                              .followSymlinks = !forAnotherUser_});
}

// Only a regular file counts. For another user a symbolic link at the name therefore reads as
// missing, which sends the check on to restoreUserAppSupportFile(), where the link is removed.
bool STVAppSupport::fileExists() const {
    platform::FileDescriptor folder = openFolder(false);
    struct stat facts {};
    return folder.isOpen() &&
           fstatat(folder.get(), kSettingsFileName, &facts,
                   forAnotherUser_ ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
           S_ISREG(facts.st_mode);
}

std::optional<Value> STVAppSupport::readSettings() const {
    platform::FileDescriptor folder = openFolder(false);
    if (!folder.isOpen()) return std::nullopt;
    auto bytes =
        files::readContents(folder, kSettingsFileName, plist::kMaxFileSize, !forAnotherUser_);
    auto settings = bytes ? plist::fromBytes(*bytes) : std::nullopt;
    // A valid property list with another type at its root is as unusable as a broken one; callers
    // rely on this when they set or look up keys.
    if (!settings || !settings->isDictionary()) return std::nullopt;
    return settings;
}

// Also makes the file when it is missing, so that a missing seed still leaves the user with
// the defaults instead of no file at all.
void STVAppSupport::replaceSettings(const std::string& xml) const {
    // Asks for the folder to be created, as it may have gone since the last check.
    platform::FileDescriptor folder = openFolder(true);
    if (!folder.isOpen()) return;
    files::replaceContents(folder, kSettingsFileName, xml,
                           {.newFileMode = kFileMode,
                            .exactMode = true,
                            .newFileOwner = owner_,
                            .followSymlink = !forAnotherUser_});
}
