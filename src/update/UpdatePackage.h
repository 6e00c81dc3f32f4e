#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The update package a user downloaded, taken into root's hands before anything of it is
// used: attach() reads the signature, checks it over the user's file without writing anything
// (a package that is not signed costs root no copy), then copies the package out of the user's
// folder into a fresh staging folder that only root may enter, checking the signature again
// over exactly the bytes it copies; unpack() unzips the verified copy there; release() reads
// the release the package names; detach() removes the staging folder. The user's files are
// read by a child with the user's ids, within time limits (UserFiles), so that a file system
// of his that never answers cannot keep the machine's one update waiting; the last name of
// each is not followed, and each must be the user's own; a package larger than kMaxPackage,
// or than the staging folder's free room, is refused before a byte of it is copied.
//
// One thread; each step is called once, in that order.
class UpdatePackage {
  public:
    static constexpr size_t kMaxSignature = 64 * 1024;
    static constexpr uint64_t kMaxPackage = 256ull * 1024 * 1024;
    // For each reading of the package; a disk gives kMaxPackage in far less. A package on a
    // file system that a program serves (FUSE) is refused before anything of it is read.
    static constexpr std::chrono::seconds kCopyLimit{20};

    enum class Attached { kVerified, kCannotCopy, kNotSigned };

    // `packagePath` is the downloaded package; its signature lies beside it.
    UpdatePackage(std::string packagePath, uid_t owner);

    Attached attach(std::string* error);
    bool unpack(std::string* error);
    // The release named at the top of the unpacked package; nothing when it names none.
    std::optional<std::vector<unsigned>> release(std::string* error) const;
    // The setup engine in the unpacked package; "" before unpack().
    std::string enginePath() const;
    // False when the staging folder could not be removed; true when there was none.
    bool detach();

  private:
    std::string packagePath_;
    uid_t owner_;
    std::string stagingFolder_;
    bool unpacked_ = false;
};
