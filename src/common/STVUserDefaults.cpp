/*
 * Keeps two dictionaries in memory, the stored values and the registered fallbacks, and answers a
 * lookup from the first before the second. The constructor fills the stored values from the file.
 * Setters change memory only, and synchronize() turns the stored values into XML and replaces the
 * file when its bytes differ. The store's mutex guards its path and both dictionaries and is not
 * recursive, so a method that holds it must not call another that locks. The bundle identifier has
 * a lock of its own, since it belongs to the process and not to one store.
 */
#include "common/STVUserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/FileContents.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

using platform::Value;
namespace files = platform::files;
namespace paths = platform::paths;
namespace plist = platform::plist;

namespace {

constexpr char kAgentBundleIdentifier[] = "com.stovari.StovariAgent";
// Folders made for preferences are private, as base folders of a user's data are.
constexpr mode_t kFolderMode = 0700;

struct BundleIdentifierSetting {
    std::mutex lock;
    std::string value = kAgentBundleIdentifier;
};

// Made on first use, so it is ready even for callers that run during static initialization.
BundleIdentifierSetting& bundleIdentifierSetting() {
    static BundleIdentifierSetting setting;
    return setting;
}

// Follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

STVUserDefaults::STVUserDefaults(std::string filePath, Links links)
    : filePath_(std::move(filePath)), links_(links), registeredDefaults_(Value::dictionary({})) {
    auto stored =
        filePath_.empty() ? std::nullopt : plist::readFile(filePath_, links_ == Links::Follow);
    // A file whose root is something else, such as an array, also starts the store empty, and the
    // next synchronize() replaces it.
    defaults_ = stored && stored->isDictionary() ? *stored : Value::dictionary({});
}

STVUserDefaults::STVUserDefaults()
    : STVUserDefaults(paths::userPreferences()
                          ? *paths::userPreferences() + "/" + bundleIdentifier() + ".plist"
                          : std::string()) {}

// The result is dropped here; a caller who must know whether the save worked calls synchronize()
// first.
STVUserDefaults::~STVUserDefaults() {
    synchronize();
}

// The path is fixed at the first call, so a later setBundleIdentifier() does not move this store.
STVUserDefaults& STVUserDefaults::standardUserDefaults() {
    // Never destroyed: destruction would save, and the shared stores save only when told.
    static STVUserDefaults* store = new STVUserDefaults();
    return *store;
}

STVUserDefaults& STVUserDefaults::standardSharedDefaults() {
    // Kept per user: a system-wide file could be written by nobody but root.
    static STVUserDefaults* store = new STVUserDefaults(
        paths::userSharedPreferences()
            ? *paths::userSharedPreferences() + "/" + kAgentBundleIdentifier + ".plist"
            : std::string(),
        Links::Refuse);
    return *store;
}

std::string STVUserDefaults::bundleIdentifier() {
    auto& setting = bundleIdentifierSetting();
    std::lock_guard guard(setting.lock);
    return setting.value;
}

void STVUserDefaults::setBundleIdentifier(std::string identifier) {
    auto& setting = bundleIdentifierSetting();
    std::lock_guard guard(setting.lock);
    setting.value = std::move(identifier);
}

bool STVUserDefaults::isWriteable() const {
    // A copy taken under the lock, which is free again while the disk is looked at.
    std::string path = filePath();
    if (path.empty()) return false;
    if (exists(path)) return access(path.c_str(), W_OK) == 0;
    // The nearest folder that exists, where the file would be made.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // For "/home/a/x/y/s.plist" with only "/home/a" present, this climbs from "/home/a/x/y" over
    // "/home/a/x" to "/home/a". A bare "s.plist" has an empty parent, which becomes ".".
    while (!folder.empty() && folder != folder.root_path() && !exists(folder))
        folder = folder.parent_path();
    if (folder.empty()) folder = ".";
    // The nearest thing that exists may be a plain file, below which no folder can be made.
    struct stat facts {};
    return stat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
           access(folder.c_str(), W_OK) == 0;
}

bool STVUserDefaults::isReadable() const {
    std::string path = filePath();
    if (path.empty()) return false;
    return !exists(path) || access(path.c_str(), R_OK) == 0;
}

bool STVUserDefaults::isReadableAndWriteable() const {
    return isReadable() && isWriteable();
}

bool STVUserDefaults::synchronize() {
    // Held through the disk work as well, so the values cannot change between building the XML and
    // writing it; other threads' calls on this store wait meanwhile.
    std::lock_guard guard(lock_);
    if (filePath_.empty()) return false;
    auto xml = plist::toXml(defaults_);
    if (!xml) return false;
    const std::filesystem::path file(filePath_);
    const std::string folderPath = file.has_parent_path() ? file.parent_path().string() : ".";
    platform::FileDescriptor folder = files::openFolder(
        folderPath.starts_with("/") ? "/" : ".", folderPath, {.create = true, .mode = kFolderMode});
    if (!folder.isOpen()) return false;
    const std::string name = file.filename().string();
    files::ReplaceOptions options;
    options.followSymlink = links_ == Links::Follow;
    // A file that holds these very bytes is left as it is: writing it again durably would wait
    // for the disk twice and change nothing (registering defaults, for one, saves unchanged).
    if (files::readContents(folder, name, xml->size(), options.followSymlink) == *xml) return true;
    return files::replaceContents(folder, name, *xml, options);
}

void STVUserDefaults::registerDefaults(const Value::Dictionary& defaults) {
    std::lock_guard guard(lock_);
    for (const auto& [key, value] : defaults) registeredDefaults_.set(key, value);
}

Value STVUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard guard(lock_);
    // The pointer leads into the dictionary, so the value is copied before the lock is released.
    if (const Value* stored = defaults_.find(key)) return *stored;
    return registeredDefaults_[key];
}

void STVUserDefaults::setObject(const Value& value, const std::string& key) {
    // Null is what objectForKey() answers for a missing key; removeObjectForKey() is the way to
    // clear one.
    if (value.isNull()) return;
    std::lock_guard guard(lock_);
    defaults_.set(key, value);
}

void STVUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard guard(lock_);
    defaults_.remove(key);
}

std::string STVUserDefaults::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::lock_guard guard(lock_);
    return std::string("STVUserDefaults, ") + address + ", " + defaults_.description();
}

std::string STVUserDefaults::filePath() const {
    std::lock_guard guard(lock_);
    return filePath_;
}

// Only the target of later saves changes: the new file is not read, and the values in memory stay
// and will replace its content.
void STVUserDefaults::setFilePath(std::string filePath) {
    std::lock_guard guard(lock_);
    filePath_ = std::move(filePath);
}
