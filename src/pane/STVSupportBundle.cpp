/*
 * Collects files and a system report into a zip archive object and at the end writes the zip to
 * the user's desktop. Each grab method finds files by folder and name mask and passes them to an
 * add method, which chooses the name inside the bundle and how the copy is made. The report comes
 * from produceAllData, apart from the files, so isEmpty asked between grabAllData and
 * produceAllData tells of the grabbed files alone. Only archive reports failure to the caller; a
 * folder that cannot be determined is passed over.
 */
#include "pane/STVSupportBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "agent/client/STVKeychainSettings.h"
#include "common/STVFileTools.h"
#include "common/STVStovariTools.h"
#include "common/STVZipArchive.h"
#include "common/UTCLogger.h"
#include "common/database/UserDatabaseRoom.h"
#include "platform/MountTable.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

namespace paths = platform::paths;

namespace {

std::vector<std::string> filesMatching(const std::string& folder, const std::string& mask) {
    return STVFileTools::getContentsOfDirectory(folder, mask, /*skipDirectories=*/true);
}

// The crash reports of the product's programs lie beside its logs.
std::optional<std::string> userCrashReports() {
    // Swaps the last part of the path: "/home/ann/Logs" gives "/home/ann/CrashReports". This
    // counts on a path without a slash at its end, as parent_path would then strip only the slash.
    auto logs = paths::userLogs();
    if (!logs) return std::nullopt;
    return (std::filesystem::path(*logs).parent_path() / "CrashReports").string();
}

}  // namespace

std::unique_ptr<STVSupportBundle> STVSupportBundle::bundleWithName(
    const std::string& name, STVSystemInformation::Sources sources) {
    auto archive = STVZipArchive::archiveWithName(name);
    if (!archive) return nullptr;
    // The constructor is private, so std::make_unique cannot call it.
    return std::unique_ptr<STVSupportBundle>(
        new STVSupportBundle(std::move(archive), std::move(sources)));
}

STVSupportBundle::STVSupportBundle(std::unique_ptr<STVZipArchive> archive,
                                   STVSystemInformation::Sources sources)
    : zipArchive_(std::move(archive)), sources_(std::move(sources)) {}

STVSupportBundle::~STVSupportBundle() = default;

std::string STVSupportBundle::name() const {
    return zipArchive_->archiveName();
}

bool STVSupportBundle::isEmpty() const {
    return zipArchive_->isEmpty();
}

// No step reads what another has gathered, so their order does not matter to the result.
void STVSupportBundle::grabAllData() {
    grabDatabases();
    grabUserSettings();
    grabLogs();
    grabCrashReports();
}

void STVSupportBundle::produceAllData() {
    produceSystemInformation();
}

void STVSupportBundle::grabDatabases() {
    // The asking user's account's databases only: a volume may carry other accounts' (another
    // user's, another computer's), and owning a file says little when root asks, who owns
    // every file of many a volume. Without an account there is none of his to gather; an id
    // that a mask would read as a pattern could match others.
    const std::string& account = sources_.accountId;
    // Put into a mask, an id such as "7*" would also fit files of account "70".
    if (account.empty() || account.find_first_of("/*?[\\") != std::string::npos) return;
    // Three kinds of file are wanted for the account: the databases in use, those set aside as
    // malformed and the backed-up ones.
    const std::string masks[] = {
        STVStovariTools::maskForDatabaseWithSuffix(std::nullopt, account),
        STVStovariTools::maskForDatabaseWithSuffix(
            STVStovariTools::suffixMaskForMalformedDatabase(), account),
        STVStovariTools::maskForDatabaseWithSuffix(STVStovariTools::suffixMaskForBackedUpDatabase(),
                                                   account),
    };
    for (const auto& volume : platform::MountTable::current()->volumes()) {
        const std::string& mountPoint = volume.mountPoint;
        // The root's mount point already ends in a slash: "/" gives "/.stovari" and "/mnt/usb"
        // gives "/mnt/usb/.stovari".
        std::string base = mountPoint == "/" ? "" : mountPoint;
        std::vector<std::string> folders = {mountPoint, base + "/.stovari"};
        // folders.back() is still the ".stovari" folder here, as the room is appended only after
        // the lookup. A new entry in the list above must not come after it.
        if (auto room = UserDatabaseRoom::existingRoom(folders.back())) folders.push_back(*room);
        for (const auto& folder : folders) {
            for (const auto& mask : masks) {
                // Another user's files there, and anything out of size, stay where they are.
                std::vector<std::string> own;
                for (auto& file : filesMatching(folder, mask)) {
                    // lstat looks at a link itself rather than its target, so a symbolic link
                    // fails the S_ISREG test and is left out. So is a file that has vanished since
                    // the listing. A file of exactly kLargestDatabaseFile bytes still passes.
                    struct stat facts {};
                    if (lstat(file.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
                        facts.st_uid == geteuid() &&
                        static_cast<uint64_t>(facts.st_size) <= kLargestDatabaseFile) {
                        own.push_back(std::move(file));
                    }
                }
                // The mount point is passed rather than the folder, so the databases from a
                // volume's folders share one place in the bundle.
                addMultipleDatabaseFiles(own, mountPoint);
            }
        }
    }
}

std::vector<std::string> STVSupportBundle::userSettingsFolders() {
    std::vector<std::string> folders;
    // Without a user preferences folder the two system folders are still searched.
    if (auto user = paths::userPreferences()) folders.push_back(*user);
    folders.push_back(paths::systemPreferences());
    folders.push_back(paths::systemLaunchAgents());
    return folders;
}

void STVSupportBundle::grabUserSettings() {
    for (const auto& folder : userSettingsFolders()) {
        addMultipleUserSettings(filesMatching(folder, "com.stovari.*"));
    }
}

void STVSupportBundle::grabLogs() {
    // Where this user's programs log: root's go to the system's log folder.
    auto logs = getStovariLogFolder();
    if (!logs) return;
    for (const auto& file : filesMatching(*logs, "*.log")) addLogFile(file);
}

std::vector<std::string> STVSupportBundle::crashReportFolders() {
    // The system's folder is always in the list; the user's joins it only if his log folder is
    // known.
    std::vector<std::string> folders = {paths::systemLogs() + "/CrashReports"};
    if (auto user = userCrashReports()) folders.push_back(*user);
    return folders;
}

const std::vector<std::string>& STVSupportBundle::crashReportMasks() {
    // No file name can begin with two of these prefixes, so grabCrashReports does not pick up a
    // report twice from one folder. A new mask should keep to that.
    static const std::vector<std::string> masks = {"stovari-settings*", "sDrive*", "StovariAgent*",
                                                   "Stovari-Daemon*", "Stovari-Menu*"};
    return masks;
}

void STVSupportBundle::grabCrashReports() {
    auto folders = crashReportFolders();
    for (const auto& mask : crashReportMasks()) {
        for (const auto& folder : folders) addMultipleCrashReports(filesMatching(folder, mask));
    }
}

void STVSupportBundle::produceSystemInformation() {
    // The report is made on the spot, web requests included, so this call can take as long as
    // their timeouts allow.
    STVSystemInformation information(sources_);
    zipArchive_->addDataWithName(kSystemInformationFileName, information.allInformation());
}

void STVSupportBundle::addMultipleDatabaseFiles(const std::vector<std::string>& files,
                                                const std::string& volume) {
    for (const auto& file : files) addDatabaseFile(file, volume);
}

void STVSupportBundle::addDatabaseFile(const std::string& file, const std::string& volume) {
    // A plain copy taken while the agent writes, or after a writer died, would hold half a
    // transaction; set-aside files that SQLite cannot read are still worth a plain copy.
    zipArchive_->addFileWithName(std::string(kDeviceDatabasesFolderInsideBundle) + "/" + volume +
                                     "/" + std::filesystem::path(file).filename().string(),
                                 file, [](const std::string& source, const std::string& staged) {
                                     // The plain copy runs only if the database copy fails, and
                                     // the file counts as failed only if both do. Mode 0600 keeps
                                     // the plain copy readable by its owner alone.
                                     return STVStovariTools::copyDatabaseWithPath(source, staged) ||
                                            STVFileTools::copyRegularFileWithoutFollowingLinks(
                                                source, staged, 0600);
                                 });
}

void STVSupportBundle::addMultipleUserSettings(const std::vector<std::string>& files) {
    for (const auto& file : files) addUserSettings(file);
}

void STVSupportBundle::addUserSettings(const std::string& file) {
    // The full path serves as the name in the bundle, which keeps files of the same name from the
    // user's and the system's folders apart.
    addUserSettings(file, file);
}

void STVSupportBundle::addUserSettings(const std::string& file,
                                       const std::string& destinationName) {
    // A symbolic link is not followed, so one lying in a settings folder cannot bring in a file
    // from elsewhere. What goes into the bundle is the parsed list written out again as XML, not
    // the bytes of the file.
    auto settings = platform::plist::readFile(file, /*followSymlink=*/false);
    if (!settings) return;
    // Removal goes by key, so any further secret the client keeps in its settings needs its own
    // line here, before the text is made.
    settings->remove(STVKeychainSettings::kKeychainPasswordKey);
    settings->remove(STVKeychainSettings::kCertificatePassPhraseKey);
    auto text = platform::plist::toXml(*settings);
    if (!text) return;
    zipArchive_->addDataWithName(
        std::string(kUserSettingsFolderInsideBundle) + "/" + destinationName, *text);
}

void STVSupportBundle::addLogFile(const std::string& file) {
    zipArchive_->addFileWithName(std::string(kLogsFolderInsideBundle) + "/" +
                                     std::filesystem::path(file).filename().string(),
                                 file);
}

void STVSupportBundle::addCrashReport(const std::string& file) {
    zipArchive_->addFileWithName(std::string(kCrashReportsFolderInsideBundle) + "/" +
                                     std::filesystem::path(file).filename().string(),
                                 file);
}

void STVSupportBundle::addMultipleCrashReports(const std::vector<std::string>& files) {
    for (const auto& file : files) addCrashReport(file);
}

bool STVSupportBundle::archive(std::string* error) {
    auto desktop = paths::userDesktop();
    // Checked before anything is written; the caller may pass a null error if he does not want the
    // reason.
    if (!desktop) {
        if (error) *error = "The desktop folder could not be found.";
        return false;
    }
    return zipArchive_->archiveTo(*desktop + "/" + name() + ".zip", error);
}
