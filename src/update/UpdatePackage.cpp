#include "update/UpdatePackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/SystemUtilitiesHelper.h"
#include "install/StagingFolder.h"
#include "platform/FileContents.h"
#include "platform/FileDescriptor.h"
#include "update/PackageSignature.h"
#include "update/UpdatePaths.h"

namespace {

constexpr char kPackageCopy[] = "package.zip";
constexpr char kUnpackedFolder[] = "package";

}  // namespace

UpdatePackage::UpdatePackage(std::string packagePath, uid_t owner)
    : packagePath_(std::move(packagePath)), owner_(owner) {}

bool UpdatePackage::attach(std::string* error) {
    auto folder = StagingFolder::makeTemporaryDirectory(error);
    if (!folder) return false;
    stagingFolder_ = *folder;
    std::string copy = stagingFolder_ + "/" + kPackageCopy;
    return copyIn(packagePath_, copy, SIZE_MAX, error) &&
           copyIn(packagePath_ + UpdatePaths::kSignatureSuffix,
                  copy + UpdatePaths::kSignatureSuffix, kMaxSignature, error);
}

// The user's file, opened without following a link at its name and checked on the open
// descriptor, is copied into a new file of root's.
bool UpdatePackage::copyIn(const std::string& source, const std::string& destination,
                           size_t maxSize, std::string* error) const {
    platform::FileDescriptor in(
        open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!in.isOpen() || fstat(in.get(), &info) != 0) {
        *error = "cannot open " + source + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != owner_ ||
        static_cast<size_t>(info.st_size) > maxSize) {
        *error = source + " is not a regular file of user " + std::to_string(owner_);
        return false;
    }
    platform::FileDescriptor out(
        open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen()) {
        *error = "cannot create " + destination + ": " + strerror(errno);
        return false;
    }
    char buffer[64 * 1024];
    size_t total = 0;
    ssize_t n;
    while ((n = read(in.get(), buffer, sizeof buffer)) > 0) {
        total += static_cast<size_t>(n);
        if (total > maxSize || !platform::files::writeAll(
                                   out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
            *error = "cannot copy " + source;
            return false;
        }
    }
    if (n < 0 || fsync(out.get()) != 0) {
        *error = "cannot copy " + source + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool UpdatePackage::verify(std::string* error) {
    std::string copy = stagingFolder_ + "/" + kPackageCopy;
    auto signatureText =
        platform::files::readContents(copy + UpdatePaths::kSignatureSuffix, kMaxSignature, false);
    platform::FileDescriptor package(open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (stagingFolder_.empty() || !signatureText || !package.isOpen()) {
        *error = "the package was not attached";
        return false;
    }
    return PackageSignature::verify(package.get(), *signatureText, UpdatePaths::publicKeyPath(),
                                    error);
}

bool UpdatePackage::unpack(std::string* error) {
    if (!SystemUtilitiesHelper::unzip(stagingFolder_ + "/" + kPackageCopy,
                                      stagingFolder_ + "/" + kUnpackedFolder)) {
        *error = "the package is not a zip archive";
        return false;
    }
    unpacked_ = true;
    return true;
}

std::string UpdatePackage::enginePath() const {
    if (!unpacked_) return "";
    return stagingFolder_ + "/" + kUnpackedFolder + "/" + UpdatePaths::kEngineName;
}

bool UpdatePackage::detach() {
    if (stagingFolder_.empty()) return true;
    if (!SystemUtilitiesHelper::remove(stagingFolder_, true)) return false;
    stagingFolder_.clear();
    unpacked_ = false;
    return true;
}
