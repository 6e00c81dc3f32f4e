#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestEnvironment.h"

namespace backuptesting {

// A small volume in a temporary folder: folders and files of given sizes, by relative path.
class FolderFixture {
  public:
    FolderFixture() {
        // Readable to every user, so that a test can look at it as another one.
        chmod(folder_.path().c_str(), 0755);
    }
    // Folders a test locked are opened again, so that the whole fixture can be removed.
    ~FolderFixture() {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(folder_.path(), ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                chmod(it->path().c_str(), 0755);
        }
    }
    FolderFixture(const FolderFixture&) = delete;
    FolderFixture& operator=(const FolderFixture&) = delete;

    const std::string& root() const { return folder_.path(); }
    std::string path(const std::string& relative) const {
        return relative.empty() ? root() : root() + "/" + relative;
    }

    void folders(const std::vector<std::string>& relatives) const {
        for (const auto& relative : relatives) std::filesystem::create_directories(path(relative));
    }
    void file(const std::string& relative, size_t size) const {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary) << std::string(size, 'x');
    }

  private:
    testing_support::TemporaryFolder folder_;
};

// Makes the process act as an ordinary user for its life, so that permissions count: as root
// it takes the real and effective ids of "nobody" (every thread, as setuid does), keeping root
// as the saved id to come back to; else nothing changes. available() is false when root cannot
// switch.
class OrdinaryUser {
  public:
    static constexpr uid_t kNobody = 65534;

    OrdinaryUser() {
        if (geteuid() != 0) return;
        switched_ = setresgid(kNobody, kNobody, 0) == 0 && setresuid(kNobody, kNobody, 0) == 0;
        if (!switched_) restore();
        available_ = switched_;
    }
    ~OrdinaryUser() {
        if (switched_) restore();
    }
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

    bool available() const { return available_; }

  private:
    static void restore() {
        if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0) std::abort();
    }
    bool switched_ = false;
    bool available_ = true;
};

}  // namespace backuptesting
