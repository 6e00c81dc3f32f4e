#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

// Remembers which items a log line was written about, so that a line repeated by every rescan
// of the same item (a name that cannot travel, an item that is no regular file) is written once
// per run. Holds at most `capacity` items and starts afresh when full. Any thread.
class LoggedOnce {
  public:
    explicit LoggedOnce(std::size_t capacity = 10000) : capacity_(capacity) {}
    // True the first time for `item`.
    bool first(const std::string& item);

  private:
    std::mutex mutex_;
    std::size_t capacity_;
    std::unordered_set<std::string> items_;
};
