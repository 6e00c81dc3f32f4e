#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

// Remembers which items a log line was written about, so that a line repeated by every rescan
// of the same item (a name that cannot travel, a folder of items that are no regular files) is
// written once per run. Holds at most `capacity` items: past that no item gets a line, so the
// log stays bounded whatever the tree holds, and the first item left without one gets a line
// saying so ("No more lines about <kind> in this run"). Any thread.
class LoggedOnce {
  public:
    // `kind` names the items in that line, in the plural ("names that cannot travel").
    explicit LoggedOnce(std::string kind, std::size_t capacity = 10000)
        : kind_(std::move(kind)), capacity_(capacity) {}
    // True the first time for `item`, while fewer than `capacity` items were named.
    bool first(const std::string& item);

  private:
    std::mutex mutex_;
    const std::string kind_;
    const std::size_t capacity_;
    std::unordered_set<std::string> items_;
    bool full_ = false;
};
