/*
 * Holds what the drive's nodes share: the environment, the default answers to file operations, the
 * timing of refreshes and metadata fetches, and the turning of service errors into error numbers.
 * updateCache and getLastModifyTime decide under lock_ whether a fetch is due, let the lock go and
 * call the virtual updateCacheImpl or updateMetadata. Those may take the same non-recursive mutex
 * again, through the setters for instance, so neither method may be called with lock_ held. The
 * environment has no lock of its own, so it must not be replaced while other threads use nodes.
 */
#include "drive/FSObject.h"

#include <unistd.h>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent/client/STVService.h"
#include "connector/STVError.h"
#include "drive/RemoteCall.h"

namespace {

// A function-local static is built on first use, so it is ready however early a caller asks for
// it.
FSObject::Environment& sharedEnvironment() {
    static FSObject::Environment environment;
    return environment;
}

// The process's umask, as the kernel reports it. Read, not set and set back with umask(2):
// other threads may be creating files meanwhile. Where it cannot be read, Debian's default.
mode_t processCreationMask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        // strtoul skips the blank after the label and reads octal: a line "Umask: 0022" gives 022.
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    return 022;
}

}  // namespace

// Fills in the clock, the pause and the mask where the caller left them empty, so that their users
// find them set.
void FSObject::setEnvironment(Environment environment) {
    if (!environment.now)
        environment.now = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    if (!environment.sleep)
        environment.sleep = [](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
        };
    if (!environment.creationMask) environment.creationMask = processCreationMask();
    sharedEnvironment() = std::move(environment);
}

const FSObject::Environment& FSObject::environment() {
    return sharedEnvironment();
}

std::shared_ptr<STVClient> FSObject::currentClient() {
    const Environment& environment = sharedEnvironment();
    return environment.currentClient ? environment.currentClient() : nullptr;
}

std::int64_t FSObject::now() {
    // Has its own fallback to the system clock, so it also works before setEnvironment was called.
    const Environment& environment = sharedEnvironment();
    if (environment.now) return environment.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uid_t FSObject::ownerUser() {
    return geteuid();
}

gid_t FSObject::ownerGroup() {
    return getegid();
}

mode_t FSObject::creationMask() {
    return sharedEnvironment().creationMask.value_or(022) & 0777;
}

FSObject::FSObject(std::string deviceId, VolumePath path, std::uint64_t size,
                   std::int64_t modifyTime)
    : deviceId_(std::move(deviceId)),
      path_(std::move(path)),
      lastModifyTime_(modifyTime),
      size_(size) {}

int FSObject::fuse_open(const char*, int) {
    return -ENOTSUP;
}
int FSObject::fuse_readdir(const char*, const FillDir&) {
    return -ENOTSUP;
}
int FSObject::fuse_read(const char*, char*, std::size_t, off_t) {
    return -ENOTSUP;
}
int FSObject::fuse_write(const char*, const char*, std::size_t, off_t) {
    return -ENOTSUP;
}
int FSObject::fuse_truncate(const char*, off_t) {
    return -ENOTSUP;
}
int FSObject::fuse_mknod(const std::string&, mode_t, dev_t) {
    return -ENOTSUP;
}
int FSObject::fuse_unlink(const std::string&) {
    return -ENOTSUP;
}
int FSObject::fuse_mkdir(const std::string&, mode_t) {
    return -ENOTSUP;
}
int FSObject::fuse_rmdir(const std::string&) {
    return -ENOTSUP;
}
int FSObject::fuse_rename(const std::string&, FSObject*, const std::string&, unsigned) {
    return -ENOTSUP;
}
int FSObject::fuse_link(const char*, const char*) {
    return -ENOTSUP;
}
int FSObject::fuse_chmod(const char*, mode_t) {
    return 0;
}
int FSObject::fuse_chown(const char*, uid_t user, gid_t group) {
    // An id of -1 asks for no change. Both parts must pass: the right user with a foreign group is
    // still -EPERM.
    bool sameUser = user == static_cast<uid_t>(-1) || user == ownerUser();
    bool sameGroup = group == static_cast<gid_t>(-1) || group == ownerGroup();
    return sameUser && sameGroup ? 0 : -EPERM;
}
int FSObject::fuse_utimens(const char*, const struct timespec*) {
    return -ENOTSUP;
}
int FSObject::fuse_flush(const char*) {
    return -ENOTSUP;
}
int FSObject::fuse_release(const char*) {
    return 0;
}
int FSObject::fuse_fsync(const char*) {
    return 0;
}

// The node must have been made with new, and nothing may touch it after this call.
void FSObject::eraseModel() {
    delete this;
}

// Gives a text when the error has the service's domain, code 3 and a description stored as text.
// Any other error gives none, which resultFor takes for a service that was not reached.
std::optional<std::string> FSObject::faultText(const STVError& error) {
    if (error.domain() != std::optional<std::string>(kSTVServiceErrorDomain) || error.code() != 3 ||
        !error.userInfo())
        return std::nullopt;
    const std::string* text = (*error.userInfo())[kSTVServiceErrorDescriptionKey].asText();
    if (!text) return std::nullopt;
    return *text;
}

namespace {
constexpr const char* kDriveErrorDomain = "STVDriveErrorDomain";
}

STVError FSObject::timeoutError() {
    return STVError(std::string(kDriveErrorDomain), ETIMEDOUT);
}

bool FSObject::isTimeout(const STVError& error) {
    return error == timeoutError();
}

int FSObject::errorCodeFromError(const STVError& error) const {
    if (isTimeout(error)) return -ETIMEDOUT;
    return faultText(error) == "DeviceRemoved" ? -ENOENT : -ENOTCONN;
}

// The timeout is checked first because it carries no fault text and would otherwise come out as
// -ENOTCONN. With faultResult -EIO, the fault "FileNotFound" gives -EIO, while "DeviceRemoved"
// still gives -ENOENT.
int FSObject::resultFor(const STVError& error, int faultResult) {
    if (isTimeout(error)) return -ETIMEDOUT;
    std::optional<std::string> fault = faultText(error);
    if (!fault) return -ENOTCONN;
    if (*fault == "DeviceRemoved") return -ENOENT;
    return faultResult;
}

// With the last refresh at 100, a call at 110 does nothing and one at 111 refreshes. A skipped
// refresh returns 0 even when the one before it failed, so 0 does not prove that the listing is
// good.
int FSObject::updateCache() {
    std::int64_t time = now();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (time - lastUpdate_ <= 10) return 0;
    }
    // Runs without the lock, since it may wait for the service and take lock_ itself. The time
    // stored afterwards is the one read before the wait, so a slow refresh ages from its start.
    int result = updateCacheImpl();
    std::lock_guard<std::mutex> guard(lock_);
    lastUpdate_ = time;
    return result;
}

std::int64_t FSObject::lastUpdate() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastUpdate_;
}

std::int64_t FSObject::knownModifyTime() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastModifyTime_;
}

std::uint64_t FSObject::getSize() {
    // Comes before the size is read, because an updateMetadata override may set the size as well.
    getLastModifyTime();
    std::lock_guard<std::mutex> guard(lock_);
    return size_;
}

std::int64_t FSObject::getLastModifyTime() {
    bool fetch;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // 0 stands for not known. If the fetch leaves it at 0, that is what the caller gets, and
        // the next call fetches again.
        fetch = lastModifyTime_ == 0;
    }
    if (fetch) updateMetadata();
    std::lock_guard<std::mutex> guard(lock_);
    return lastModifyTime_;
}

void FSObject::setSize(std::uint64_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    size_ = size;
}

void FSObject::growSize(std::uint64_t end) {
    std::lock_guard<std::mutex> guard(lock_);
    // Writes may finish in any order, so the size is never lowered here: with 100 held, an end of
    // 80 changes nothing.
    if (end > size_) size_ = end;
}

void FSObject::setLastModifyTime(std::int64_t time) {
    std::lock_guard<std::mutex> guard(lock_);
    lastModifyTime_ = time;
}

void FSObject::fillTimeAttrs(struct stat* stbuf) {
    if (!stbuf) return;
    std::int64_t time = getLastModifyTime();
    // A node holds one time, so access, modify and change time are all shown as the same.
    stbuf->st_atim = {static_cast<time_t>(time), 0};
    stbuf->st_mtim = {static_cast<time_t>(time), 0};
    stbuf->st_ctim = {static_cast<time_t>(time), 0};
}

void FSObject::fillFileAttrs(struct stat* stbuf, mode_t permissions) {
    if (!stbuf) return;
    std::memset(stbuf, 0, sizeof(*stbuf));
    std::uint64_t size = getSize();
    stbuf->st_mode = S_IFREG | permissions;
    stbuf->st_nlink = 1;
    stbuf->st_size = static_cast<off_t>(size);
    // Counted in blocks of 512 bytes, rounded up: 1000 bytes give 2, 0 bytes give 0.
    stbuf->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    fillTimeAttrs(stbuf);
}

std::string FSObject::deviceId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deviceId_;
}

int FSObject::setModifyTime(const struct timespec& time) {
    if (time.tv_nsec == UTIME_OMIT) return 0;
    std::int64_t seconds = time.tv_nsec == UTIME_NOW ? now() : time.tv_sec;
    std::string device = deviceId();
    if (device.empty()) return -ENOTCONN;
    auto reply = nodeRequest<bool>([&](STVService& service, std::shared_ptr<STVClient> client,
                                       auto ok, auto fail) {
        return service.setFileModifyTimeWithClient(client, ok, fail, device, path().text(),
                                                   FileDate::Date(std::chrono::seconds(seconds)));
    });
    // The time held changes after the service has accepted it, so a refused change is not shown.
    if (!reply.succeeded()) return resultFor(reply.error, -EIO);
    setLastModifyTime(seconds);
    return 0;
}

void FSObject::setDeviceId(std::string deviceId) {
    std::lock_guard<std::mutex> guard(lock_);
    deviceId_ = std::move(deviceId);
}
