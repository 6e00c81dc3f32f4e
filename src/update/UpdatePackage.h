#pragma once

#include <sys/types.h>

#include <string>

// The update package a user downloaded, taken into root's hands before anything of it is
// used: attach() copies the package and its signature out of the user's folder into a fresh
// staging folder that only root may enter, verify() checks the copy against the product's
// update key, unpack() unzips the verified copy there, and detach() removes the staging
// folder. The user's files are opened without following links and must be the user's own.
//
// One thread; each step is called once, in that order.
class UpdatePackage {
  public:
    static constexpr size_t kMaxSignature = 64 * 1024;

    // `packagePath` is the downloaded package; its signature lies beside it.
    UpdatePackage(std::string packagePath, uid_t owner);

    bool attach(std::string* error);
    bool verify(std::string* error);
    bool unpack(std::string* error);
    // The setup engine in the unpacked package; "" before unpack().
    std::string enginePath() const;
    // False when the staging folder could not be removed; true when there was none.
    bool detach();

  private:
    bool copyIn(const std::string& source, const std::string& destination, size_t maxSize,
                std::string* error) const;

    std::string packagePath_;
    uid_t owner_;
    std::string stagingFolder_;
    bool unpacked_ = false;
};
