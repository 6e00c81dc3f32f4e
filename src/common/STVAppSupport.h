#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/FileContents.h"
#include "platform/FileDescriptor.h"
#include "platform/Value.h"

// The user's small settings file that every program of the system reads and writes:
// "stovari-settings.plist" in the user's product folder, an XML property-list dictionary
// holding the switches "HideDesktopItem", "kFinderOverlayEnabledKey", "KeepAlive" and
// "RunAtLoad". Made anew for each use. Nothing is reported: a failed step leaves the file as
// it was, and a file that became unusable is rewritten with the defaults by the next object
// made for the user.
//
// An object for another user (a root program acting for them) finds that user's home in the
// password database, follows no symbolic link below it, and makes the folders and the file
// owned by that user.
class STVAppSupport {
  public:
    static constexpr char kSettingsFileName[] = "stovari-settings.plist";

    // The settings with the switches set as the user's programs set them in a new file.
    static platform::Value withDefaults(platform::Value settings);

    // The settings of the user the process runs as.
    STVAppSupport();
    // The settings of the named user; makes or repairs the user's file before answering.
    explicit STVAppSupport(const std::string& userName);
    STVAppSupport(const STVAppSupport&) = delete;
    STVAppSupport& operator=(const STVAppSupport&) = delete;

    // Stores one value; nothing happens for an empty key or a null value. The user argument is
    // ignored: the object's own user counts.
    void writeKey(const std::string& key, const platform::Value& value);
    void writeKey(const std::string& key, const platform::Value& value, const std::string& user);
    // The stored value, or null when the key is absent or the file cannot be read.
    platform::Value readKey(const std::string& key);
    platform::Value readKey(const std::string& key, const std::string& user);

    void writeDefaultSettingsForUserIfNeed();
    void restoreUserAppSupportFile();
    void checkUserAppSupportFileAndRestoreIfNeed();

    // Empty when the user's home cannot be found.
    const std::string& appSupportFilePath() const { return appSupportFilePath_; }
    const std::string& macUserName() const { return macUserName_; }

  private:
    platform::FileDescriptor openFolder(bool create) const;
    bool fileExists() const;
    std::optional<platform::Value> readSettings() const;
    void replaceSettings(const std::string& xml) const;

    std::string appSupportFilePath_;
    std::mutex lock_;
    std::string macUserName_;
    // The file's folder is folderBelowBase_ walked name by name from folderBase_.
    std::string folderBase_;
    std::string folderBelowBase_;
    bool forAnotherUser_ = false;
    platform::files::Ownership owner_;
};
