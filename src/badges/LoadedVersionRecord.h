#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Scheduler.h"

// Which version of the badge extension a running file manager has loaded. A file manager keeps
// the extension it loaded until it ends, so after an install or an update the new badges show
// only once it is started again. At load the extension records the installed version (the
// text under kFinderVersion in the installed Info.plist, major.minor.patch) in a shared-memory
// record of its user, with the file manager's process id, and then looks at the installed
// version every kCheckInterval: when another version was installed, the user is told once
// that the file manager needs a restart.
//
// The record: 16 bytes, four 32-bit integers in the machine's order (major, minor, patch, the
// process id), named per user, mode 0600; it is read only when this user owns it.
class LoadedVersionRecord {
  public:
    struct Version {
        std::int32_t major = 0, minor = 0, patch = 0;
        bool operator==(const Version&) const = default;
        std::string text() const;
    };
    struct Record {
        Version version;
        std::int32_t pid = 0;
    };

    static constexpr const char* kVersionKey = "kFinderVersion";
    static constexpr std::chrono::seconds kCheckInterval{30};

    // Told the loaded and the installed version's texts.
    using Tell = std::function<void(const std::string& loaded, const std::string& installed)>;

    // Records the version installed at `infoPath` as the loaded one (nothing is recorded when
    // its text is not three numbers) and starts to look for another one.
    // The record goes under `name` (empty: this user's).
    LoadedVersionRecord(std::shared_ptr<platform::Scheduler> scheduler, std::string infoPath,
                        Tell tell, std::string name = {});
    ~LoadedVersionRecord();
    LoadedVersionRecord(const LoadedVersionRecord&) = delete;
    LoadedVersionRecord& operator=(const LoadedVersionRecord&) = delete;

    const std::optional<Version>& loaded() const { return loaded_; }
    // Compares the installed version with the loaded one; tells once.
    void check();

    // Three decimal numbers joined by "."; nothing for anything else.
    static std::optional<Version> parse(const std::string& text);
    static std::optional<Version> installedVersion(const std::string& infoPath);
    // The installed Info.plist of the badges, below the system's data folder.
    static std::string defaultInfoPath();
    // The record's shared-memory name for `user`.
    static std::string recordName(uid_t user);
    // Writes this process's record; false when it cannot be made.
    static bool setVersion(const std::string& name, const Version& version);
    static std::optional<Record> readRecord(const std::string& name);

  private:
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::string infoPath_;
    Tell tell_;
    std::string recordName_;
    std::optional<Version> loaded_;
    bool told_ = false;
    std::shared_ptr<platform::Scheduler::Task> checks_;
};
