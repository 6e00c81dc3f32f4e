/*
 * Keeps a locked map from hidden path to node, in which removal and renaming act on a path
 * together with what lies below it.
 */
#include "drive/HiddenFiles.h"

#include "drive/FSHiddenFile.h"

std::shared_ptr<FSHiddenFile> HiddenFiles::find(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
}

void HiddenFiles::add(const std::string& path, std::shared_ptr<FSHiddenFile> file) {
    std::lock_guard<std::mutex> guard(lock_);
    files_[path] = std::move(file);
}

// Expects the caller to hold the lock. Returns copies of the keys, so callers may erase while
// looping; "/a" covers "/a/b" but not "/ab".
std::vector<std::string> HiddenFiles::covering(const std::string& path) const {
    std::vector<std::string> paths;
    const std::string below = path + "/";
    for (const auto& [hidden, file] : files_)
        if (hidden == path || hidden.compare(0, below.size(), below) == 0) paths.push_back(hidden);
    return paths;
}

bool HiddenFiles::remove(const std::string& path) {
    std::vector<std::shared_ptr<FSHiddenFile>> removed;  // closed once the lock is let go
    // Taken after `removed` is declared, so it is released before the nodes are.
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& hidden : covering(path)) {
        removed.push_back(std::move(files_[hidden]));
        files_.erase(hidden);
    }
    return !removed.empty();
}

void HiddenFiles::move(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& hidden : covering(from)) {
        auto file = std::move(files_[hidden]);
        files_.erase(hidden);
        // With "/a" moved to "/b", "/a/x" becomes "/b" + "/x".
        files_[to + hidden.substr(from.size())] = std::move(file);
    }
}
