#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FSHiddenFile;

// The files of one mount that were deleted while open (FSHiddenFile), by their hidden path,
// from the hiding rename until the FUSE library removes the hidden name at the last close.
//
// Threads: any.
class HiddenFiles {
  public:
    // The node of the path, none when the path is not a hidden file's.
    std::shared_ptr<FSHiddenFile> find(const std::string& path) const;
    void add(const std::string& path, std::shared_ptr<FSHiddenFile> file);
    // Removes the hidden file of the path, or those below the folder of the path; false when
    // there was none.
    bool remove(const std::string& path);
    // After a folder's rename: the hidden files below `from` are below `to`.
    void move(const std::string& from, const std::string& to);

  private:
    // Under the lock: the entries of the path and of the paths below it.
    std::vector<std::string> covering(const std::string& path) const;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<FSHiddenFile>> files_;
};
