#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The four parameters a file-system event stream is opened with. Filled once and then only read.
class STVAppleFSEventCollectingOptions {
  public:
    STVAppleFSEventCollectingOptions(std::vector<std::string> pathsToWatch, std::uint64_t sinceWhen,
                                     double latency, std::uint32_t flags);

    const std::vector<std::string>& pathsToWatch() const { return pathsToWatch_; }
    void setPathsToWatch(std::vector<std::string> pathsToWatch) {
        pathsToWatch_ = std::move(pathsToWatch);
    }
    std::uint64_t sinceWhen() const { return sinceWhen_; }
    void setSinceWhen(std::uint64_t sinceWhen) { sinceWhen_ = sinceWhen; }
    double latency() const { return latency_; }
    void setLatency(double latency) { latency_ = latency; }
    std::uint32_t flags() const { return flags_; }
    void setFlags(std::uint32_t flags) { flags_ = flags; }
    // The folder trees that take watches below the paths; empty: everything below them.
    const std::vector<std::string>& watchScope() const { return watchScope_; }
    void setWatchScope(std::vector<std::string> watchScope) { watchScope_ = std::move(watchScope); }

    // Same start id, the same paths and scope in the same order, same latency and flags.
    bool isEqual(const STVAppleFSEventCollectingOptions& other) const;
    std::string description() const;

  private:
    std::vector<std::string> pathsToWatch_;
    std::uint64_t sinceWhen_;
    double latency_;
    std::uint32_t flags_;
    std::vector<std::string> watchScope_;
};
