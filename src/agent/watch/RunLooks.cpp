/*
 * Keeps a map from path to look for each thread, filled by lookAt before a run and emptied by
 * forget after it. The lookups at and atEach read it first and make a bounded call for what it
 * lacks, without storing the result. Also adds entries for its own lifetime.
 */
#include "agent/watch/RunLooks.h"

#include <map>

#include "agent/workers/BoundedRead.h"

namespace {

// An absent path was not looked at; a path present with no value was looked at without an answer.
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
    // A path named twice is looked at once, and named keeps the order by which the results are
    // matched below.
    for (const auto& path : paths)
        if (looksOfRun.emplace(path, std::nullopt).second) named.push_back(path);
    auto looks = BoundedRead::ofEach(named, lookAtOne);
    for (std::size_t i = 0; i < named.size(); ++i) looksOfRun[named[i]] = std::move(looks[i]);
}

void RunLooks::forget() {
    looksOfRun.clear();
}

std::optional<RunLooks::Look> RunLooks::at(const std::string& path) {
    // A look that gave no answer is returned as none too, so a slow item is not asked again within
    // the run.
    if (const auto known = looksOfRun.find(path); known != looksOfRun.end()) return known->second;
    return std::move(BoundedRead::ofEach({path}, lookAtOne).front());
}

std::vector<std::optional<RunLooks::Look>> RunLooks::atEach(const std::vector<std::string>& paths) {
    std::vector<std::optional<Look>> looks(paths.size());
    std::vector<std::string> others;
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (const auto known = looksOfRun.find(paths[i]); known != looksOfRun.end()) {
            looks[i] = known->second;
        } else {
            others.push_back(paths[i]);
            // With paths a, b, c and only b known, others is a, c and places is 0, 2, which puts
            // each result back at its caller's index.
            places.push_back(i);
        }
    }
    if (others.empty()) return looks;
    auto looked = BoundedRead::ofEach(others, lookAtOne);
    for (std::size_t i = 0; i < others.size(); ++i) looks[places[i]] = std::move(looked[i]);
    return looks;
}

RunLooks::Also::Also(const std::vector<std::string>& paths) {
    // Only paths this object inserted go into added_, so the destructor cannot erase a look of the
    // run around it.
    for (const auto& path : paths)
        if (looksOfRun.emplace(path, std::nullopt).second) added_.push_back(path);
    if (added_.empty()) return;
    auto looks = BoundedRead::ofEach(added_, lookAtOne);
    for (std::size_t i = 0; i < added_.size(); ++i) looksOfRun[added_[i]] = std::move(looks[i]);
}

RunLooks::Also::~Also() {
    for (const auto& path : added_) looksOfRun.erase(path);
}
