/*
 * Reads the version from an installed property list, publishes it with the process id in a
 * per-user shared-memory record, and keeps comparing it with what is installed later. The
 * constructor does the first read and the write, then schedules check(), which reports a differing
 * version once. The static functions hold no object state, so a record can be read or written
 * without an instance. An unreadable or malformed version leaves loaded_ empty, and then nothing
 * is recorded or scheduled.
 */
#include "badges/LoadedVersionRecord.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

namespace {

constexpr size_t kRecordSize = 4 * sizeof(std::int32_t);

}  // namespace

std::string LoadedVersionRecord::Version::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

LoadedVersionRecord::LoadedVersionRecord(std::shared_ptr<platform::Scheduler> scheduler,
                                         std::string infoPath, Tell tell, std::string name)
    : scheduler_(std::move(scheduler)),
      infoPath_(std::move(infoPath)),
      tell_(std::move(tell)),
      recordName_(name.empty() ? recordName(getuid()) : std::move(name)) {
    loaded_ = installedVersion(infoPath_);
    if (!loaded_) return;
    setVersion(recordName_, *loaded_);
    // The task calls back through a bare this, which is why the destructor has to cancel it. It
    // runs whether or not the record could be written.
    checks_ = scheduler_->every(kCheckInterval, [this] { check(); });
}

LoadedVersionRecord::~LoadedVersionRecord() {
    platform::Scheduler::cancel(checks_);
}

void LoadedVersionRecord::check() {
    if (told_ || !loaded_) return;
    auto installed = installedVersion(infoPath_);
    // Nothing installed (in the middle of an update, or removed): nothing to tell yet.
    if (!installed || *installed == *loaded_) return;
    // Set before the callback, so a check() made from inside tell_ returns at once. Any difference
    // counts, a lower installed version too.
    told_ = true;
    if (tell_) tell_(loaded_->text(), installed->text());
}

std::optional<LoadedVersionRecord::Version> LoadedVersionRecord::parse(const std::string& text) {
    std::vector<std::int32_t> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        // Nine digits at most keep std::stoi in range: 999999999 fits in 32 bits. The empty-part
        // test refuses "1..3" and "1.2.", while "01.2.3" passes and equals 1.2.3.
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        parts.push_back(std::stoi(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    return Version{parts[0], parts[1], parts[2]};
}

std::optional<LoadedVersionRecord::Version> LoadedVersionRecord::installedVersion(
    const std::string& infoPath) {
    auto info = platform::plist::readFile(infoPath);
    if (!info) return std::nullopt;
    const std::string* text = (*info)[kVersionKey].asText();
    return text ? parse(*text) : std::nullopt;
}

std::string LoadedVersionRecord::defaultInfoPath() {
    return platform::paths::systemApplicationSupport() + "/FileManagerBadges/Info.plist";
}

std::string LoadedVersionRecord::recordName(uid_t user) {
    // Shared-memory names are the machine's: one record per user.
    return "/stovari-file-manager-badges." + std::to_string(user);
}

bool LoadedVersionRecord::setVersion(const std::string& name, const Version& version) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat facts;
    const std::int32_t values[4] = {version.major, version.minor, version.patch,
                                    static_cast<std::int32_t>(getpid())};
    // The mode given to shm_open applies only to a new object, so the owner of an existing one is
    // checked here. A new object has length zero and must be sized before it is mapped and
    // written.
    bool written = fstat(fd, &facts) == 0 && facts.st_uid == getuid() &&
                   ftruncate(fd, static_cast<off_t>(kRecordSize)) == 0;
    if (written) {
        void* mapped = mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        written = mapped != MAP_FAILED;
        if (written) {
            std::memcpy(mapped, values, kRecordSize);
            munmap(mapped, kRecordSize);
        }
    }
    close(fd);
    return written;
}

std::optional<LoadedVersionRecord::Record> LoadedVersionRecord::readRecord(
    const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    struct stat facts;
    std::optional<Record> found;
    // An exact size match turns away an object that was created but not yet sized.
    if (fstat(fd, &facts) == 0 && facts.st_uid == getuid() &&
        facts.st_size == static_cast<off_t>(kRecordSize)) {
        std::int32_t values[4];
        if (pread(fd, values, kRecordSize, 0) == static_cast<ssize_t>(kRecordSize))
            found = Record{{values[0], values[1], values[2]}, values[3]};
    }
    close(fd);
    return found;
}
