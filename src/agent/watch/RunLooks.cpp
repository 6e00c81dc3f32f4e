#include "agent/watch/RunLooks.h"

#include <map>

#include "agent/workers/BoundedRead.h"

namespace {

thread_local std::map<std::string, std::optional<RunLooks::Look>> looksOfRun;

RunLooks::Look lookAtOne(const std::string& path) {
    RunLooks::Look look;
    look.onDisk = STVItemOnDisk::atPath(path);
    look.readable = look.onDisk.exists && STVItemOnDisk::isReadable(path);
    look.asListed = STVItemOnDisk::pathAsListed(path);
    return look;
}

}  // namespace

void RunLooks::lookAt(const std::vector<std::string>& paths) {
    looksOfRun.clear();
    std::vector<std::string> named;
    for (const auto& path : paths)
        if (looksOfRun.emplace(path, std::nullopt).second) named.push_back(path);
    auto looks = BoundedRead::ofEach(named, lookAtOne);
    for (std::size_t i = 0; i < named.size(); ++i) looksOfRun[named[i]] = std::move(looks[i]);
}

void RunLooks::forget() {
    looksOfRun.clear();
}

std::optional<RunLooks::Look> RunLooks::at(const std::string& path) {
    if (const auto known = looksOfRun.find(path); known != looksOfRun.end()) return known->second;
    return std::move(BoundedRead::ofEach({path}, lookAtOne).front());
}
