/*
 * Takes a user's package through staging: attach() leaves a verified copy in a fresh folder,
 * unpack() unzips it beside that copy, release() and enginePath() look inside, and detach()
 * deletes the folder. Two members carry the state between the steps: stagingFolder_, set as soon
 * as the folder exists, and unpacked_, without which release() and enginePath() give nothing. A
 * failed step leaves the folder in place, so the caller must call detach() on its way out.
 */
#include "update/UpdatePackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/AsUser.h"
#include "common/SystemUtilitiesHelper.h"
#include "common/UserFiles.h"
#include "install/StagingFolder.h"
#include "platform/FileDescriptor.h"
#include "update/PackageSignature.h"
#include "update/ReleaseNumber.h"
#include "update/UpdatePaths.h"

namespace {

constexpr char kPackageCopy[] = "package.zip";
constexpr char kUnpackedFolder[] = "package";

// Why the user's file was not taken.
std::string whyNot(const std::string& path, const UserFiles::Reading& reading, uid_t owner,
                   uint64_t maxSize) {
    // kNone covers two cases that the error number tells apart: nonzero when the file could not be
    // opened, 0 when it is not a regular file of the user's.
    switch (reading.outcome) {
        case UserFiles::Outcome::kNone:
            return reading.error != 0
                       ? "cannot open " + path + ": " + strerror(reading.error)
                       : path + " is not a regular file of user " + std::to_string(owner);
        case UserFiles::Outcome::kTooLarge:
            return path + " is larger than " + std::to_string(maxSize) + " bytes";
        case UserFiles::Outcome::kNoAnswer:
        case UserFiles::Outcome::kRead:
            break;
    }
    return path + " could not be read in time";
}

}  // namespace

UpdatePackage::UpdatePackage(std::string packagePath, uid_t owner)
    : packagePath_(std::move(packagePath)), owner_(owner) {}

UpdatePackage::Attached UpdatePackage::attach(std::string* error) {
    std::string signaturePath = packagePath_ + UpdatePaths::kSignatureSuffix;
    auto user = AsUser::idsOf(owner_);
    auto packagePlace = UserFiles::at(packagePath_);
    auto signaturePlace = UserFiles::at(signaturePath);
    if (!user || !packagePlace || !signaturePlace) {
        *error = !user ? "user " + std::to_string(owner_) + " is unknown"
                       : packagePath_ + " is no path to a file";
        return Attached::kCannotCopy;
    }
    std::string signature;
    // The whole signature is gathered in memory, which kMaxSignature bounds to 65536 bytes.
    auto read = UserFiles::read(*user, *signaturePlace, kMaxSignature, [&](std::string_view bytes) {
        signature.append(bytes);
        return true;
    });
    if (read.outcome != UserFiles::Outcome::kRead) {
        *error = whyNot(signaturePath, read, owner_, kMaxSignature);
        return Attached::kCannotCopy;
    }
    auto facts = UserFiles::look(*user, *packagePlace);
    if (facts.outcome == UserFiles::Outcome::kRead && facts.userServed) {
        *error = packagePath_ + " is on a file system that a program serves (FUSE)";
        return Attached::kCannotCopy;
    }
    if (facts.outcome != UserFiles::Outcome::kRead || facts.size > kMaxPackage) {
        // kRead here means that the look itself worked and only the size was over the limit;
        // unchanged, it would make whyNot() report a timeout.
        if (facts.outcome == UserFiles::Outcome::kRead)
            facts.outcome = UserFiles::Outcome::kTooLarge;
        *error = whyNot(packagePath_, facts, owner_, kMaxPackage);
        return Attached::kCannotCopy;
    }
    // Both passes below are capped at the size seen here, so a file that grows afterwards fails
    // instead of filling the staging folder.
    const uint64_t size = facts.size;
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
    // Read as the user, within kCopyLimit; never more than its size when it was looked at.
    UserFiles::Reading last;
    // Called once for each pass: every call reads the file again and overwrites `last`, where
    // failed() finds how the latest reading ended.
    PackageSignature::Source package = [&](const auto& take) {
        last = UserFiles::read(*user, *packagePlace, size, take, kCopyLimit);
        return last.outcome == UserFiles::Outcome::kRead;
    };
    auto failed = [&] {
        // A failed reading has its reason in `last`; otherwise the one that copyVerified() left in
        // *error stands, such as a failed write.
        if (last.outcome != UserFiles::Outcome::kRead)
            *error = whyNot(packagePath_, last, owner_, size);
        return Attached::kCannotCopy;
    };
    // Checked once without writing anything: a package that is not signed costs root no copy.
    // The copy below is checked again, as the file may have changed in between.
    switch (PackageSignature::copyVerified(package, -1, size, signature,
                                           UpdatePaths::publicKeyPath(), error)) {
        case PackageSignature::CopyOutcome::kVerified:
            break;
        case PackageSignature::CopyOutcome::kCopyFailed:
            return failed();
        case PackageSignature::CopyOutcome::kNotSigned:
            return Attached::kNotSigned;
    }
    std::string copy = stagingFolder_ + "/" + kPackageCopy;
    // O_EXCL insists on a new file, so the copy never goes into something that already had this
    // name.
    platform::FileDescriptor out(
        open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen()) {
        *error = "cannot create " + copy + ": " + strerror(errno);
        return Attached::kCannotCopy;
    }
    switch (PackageSignature::copyVerified(package, out.get(), size, signature,
                                           UpdatePaths::publicKeyPath(), error)) {
        case PackageSignature::CopyOutcome::kVerified:
            return Attached::kVerified;
        case PackageSignature::CopyOutcome::kCopyFailed:
            return failed();
        // The first pass held, so the file or the key has changed since. What was written stays in
        // the staging folder until detach(), and the caller must not unpack it.
        case PackageSignature::CopyOutcome::kNotSigned:
            break;
    }
    return Attached::kNotSigned;
}

// To be called only after attach() returned kVerified: the copy is not checked again here.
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
    // O_NONBLOCK keeps a FIFO under this name from blocking the open, and O_NOFOLLOW refuses a
    // link. fstat then asks the opened file, so the type checked is that of the file read.
    platform::FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // 66 bytes: the longest text of 64, its line feed and one more. A longer file fills the
    // buffer, and parse() refuses it because at least 65 characters remain once a line feed is
    // dropped.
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
    // Forgotten only once the removal has succeeded, so a failed detach() can be tried again and a
    // repeated one does nothing.
    stagingFolder_.clear();
    unpacked_ = false;
    return true;
}
