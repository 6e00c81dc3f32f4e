#include "update/UpdatePackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/SystemUtilitiesHelper.h"
#include "install/StagingFolder.h"
#include "platform/FileDescriptor.h"
#include "update/PackageSignature.h"
#include "update/ReleaseNumber.h"
#include "update/UpdatePaths.h"

namespace {

constexpr char kPackageCopy[] = "package.zip";
constexpr char kUnpackedFolder[] = "package";

// A file of `owner`'s, opened without following a link at its name; its size in *size.
platform::FileDescriptor openOwnFile(const std::string& path, uid_t owner, uint64_t maxSize,
                                     uint64_t* size, std::string* error) {
    platform::FileDescriptor in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!in.isOpen() || fstat(in.get(), &info) != 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return {};
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != owner) {
        *error = path + " is not a regular file of user " + std::to_string(owner);
        return {};
    }
    *size = static_cast<uint64_t>(info.st_size);
    if (*size > maxSize) {
        *error = path + " is larger than " + std::to_string(maxSize) + " bytes";
        return {};
    }
    return in;
}

}  // namespace

UpdatePackage::UpdatePackage(std::string packagePath, uid_t owner)
    : packagePath_(std::move(packagePath)), owner_(owner) {}

UpdatePackage::Attached UpdatePackage::attach(std::string* error) {
    uint64_t size = 0;
    auto signatureFile = openOwnFile(packagePath_ + UpdatePaths::kSignatureSuffix, owner_,
                                     kMaxSignature, &size, error);
    if (!signatureFile.isOpen()) return Attached::kCannotCopy;
    std::string signature(static_cast<size_t>(size) + 1, '\0');
    ssize_t length = read(signatureFile.get(), signature.data(), signature.size());
    if (length < 0 || static_cast<uint64_t>(length) != size) {
        *error = "cannot read the package's signature";
        return Attached::kCannotCopy;
    }
    signature.resize(static_cast<size_t>(length));

    auto package = openOwnFile(packagePath_, owner_, kMaxPackage, &size, error);
    if (!package.isOpen()) return Attached::kCannotCopy;
    auto folder = StagingFolder::makeTemporaryDirectory(error);
    if (!folder) return Attached::kCannotCopy;
    stagingFolder_ = *folder;
    // Room for the copy and for unpacking it is looked at before anything is written.
    struct statvfs room {};
    if (statvfs(stagingFolder_.c_str(), &room) != 0 ||
        static_cast<uint64_t>(room.f_bavail) * room.f_frsize < size) {
        *error = "no room for a package of " + std::to_string(size) + " bytes in " + stagingFolder_;
        return Attached::kCannotCopy;
    }
    // Checked once without writing anything: a package that is not signed costs root no copy.
    // The copy below is checked again, as the file may have changed in between.
    switch (PackageSignature::copyVerified(package.get(), -1, size, signature,
                                           UpdatePaths::publicKeyPath(), error)) {
        case PackageSignature::CopyOutcome::kVerified:
            break;
        case PackageSignature::CopyOutcome::kCopyFailed:
            return Attached::kCannotCopy;
        case PackageSignature::CopyOutcome::kNotSigned:
            return Attached::kNotSigned;
    }
    if (lseek(package.get(), 0, SEEK_SET) != 0) {
        *error = std::string("cannot read the package again: ") + strerror(errno);
        return Attached::kCannotCopy;
    }
    std::string copy = stagingFolder_ + "/" + kPackageCopy;
    platform::FileDescriptor out(
        open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen()) {
        *error = "cannot create " + copy + ": " + strerror(errno);
        return Attached::kCannotCopy;
    }
    // The file may grow after it was looked at: never more than its size then is copied.
    switch (PackageSignature::copyVerified(package.get(), out.get(), size, signature,
                                           UpdatePaths::publicKeyPath(), error)) {
        case PackageSignature::CopyOutcome::kVerified:
            return Attached::kVerified;
        case PackageSignature::CopyOutcome::kCopyFailed:
            return Attached::kCannotCopy;
        case PackageSignature::CopyOutcome::kNotSigned:
            break;
    }
    return Attached::kNotSigned;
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

std::optional<std::vector<unsigned>> UpdatePackage::release(std::string* error) const {
    std::string path =
        stagingFolder_ + "/" + kUnpackedFolder + "/" + ReleaseNumber::kReleaseFileName;
    platform::FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    char text[ReleaseNumber::kLongestText + 2];
    ssize_t length = -1;
    if (unpacked_ && file.isOpen() && fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        length = read(file.get(), text, sizeof text);
    }
    auto release = length > 0 ? ReleaseNumber::parse(std::string(text, static_cast<size_t>(length)))
                              : std::nullopt;
    if (!release) {
        *error = std::string("the package names no release in its file \"") +
                 ReleaseNumber::kReleaseFileName + "\"";
    }
    return release;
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
