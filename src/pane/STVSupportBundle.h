#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pane/ISupportBundle.h"
#include "pane/STVSystemInformation.h"

class STVZipArchive;

// The zip a user sends to support: the user's own device databases on the mounted volumes
// (regular files of his, at most kLargestDatabaseFile bytes, in his room too), the product's
// settings (without its secrets), its logs and crash reports, and the
// system report. Files are copied, never linked, and only regular files are taken; nothing of
// the staging is left behind. See ISupportBundle for the order of use.
class STVSupportBundle : public ISupportBundle {
  public:
    static constexpr const char* kDeviceDatabasesFolderInsideBundle = "Device databases";
    static constexpr const char* kUserSettingsFolderInsideBundle = "User settings";
    static constexpr const char* kLogsFolderInsideBundle = "Logs";
    static constexpr const char* kCrashReportsFolderInsideBundle = "Crash reports";
    static constexpr const char* kSystemInformationFileName = "SystemInformation.txt";
    static constexpr uint64_t kLargestDatabaseFile = 4ull * 1024 * 1024 * 1024;

    // Nothing when the name is not a single file name or no staging folder can be made.
    static std::unique_ptr<STVSupportBundle> bundleWithName(const std::string& name,
                                                            STVSystemInformation::Sources sources);
    ~STVSupportBundle() override;

    std::string name() const override;
    bool isEmpty() const override;
    void grabAllData() override;
    void produceAllData() override;
    bool archive(std::string* error) override;

    void grabDatabases();
    void grabUserSettings();
    void grabLogs();
    void grabCrashReports();
    void produceSystemInformation();

    void addMultipleDatabaseFiles(const std::vector<std::string>& files, const std::string& volume);
    void addDatabaseFile(const std::string& file, const std::string& volume);
    void addMultipleUserSettings(const std::vector<std::string>& files);
    // A property list is stored without the secrets of the client (the keychain password and
    // the certificate pass phrase); a file that is not one is left out, as it could hold them.
    void addUserSettings(const std::string& file);
    void addUserSettings(const std::string& file, const std::string& destinationName);
    void addLogFile(const std::string& file);
    void addCrashReport(const std::string& file);
    void addMultipleCrashReports(const std::vector<std::string>& files);

    // Where the settings, logs and crash reports are looked for.
    static std::vector<std::string> userSettingsFolders();
    static std::vector<std::string> crashReportFolders();  // the system's, then the user's
    static const std::vector<std::string>& crashReportMasks();

  private:
    STVSupportBundle(std::unique_ptr<STVZipArchive> archive, STVSystemInformation::Sources sources);

    std::unique_ptr<STVZipArchive> zipArchive_;
    STVSystemInformation::Sources sources_;
};
