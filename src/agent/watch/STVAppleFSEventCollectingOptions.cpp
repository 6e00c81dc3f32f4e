/*
 * Holds the parameters of a stream and compares or prints them; the collector keeps an open stream
 * when the comparison finds them unchanged.
 */
#include "agent/watch/STVAppleFSEventCollectingOptions.h"

#include <cstdio>

#include "platform/Value.h"

STVAppleFSEventCollectingOptions::STVAppleFSEventCollectingOptions(
    std::vector<std::string> pathsToWatch, std::uint64_t sinceWhen, double latency,
    std::uint32_t flags)
    : pathsToWatch_(std::move(pathsToWatch)),
      sinceWhen_(sinceWhen),
      latency_(latency),
      flags_(flags) {}

bool STVAppleFSEventCollectingOptions::isEqual(
    const STVAppleFSEventCollectingOptions& other) const {
    // Latencies are compared exactly, so 0.1 and 0.1000001 differ and make the collector reopen
    // its stream.
    return sinceWhen_ == other.sinceWhen_ && pathsToWatch_ == other.pathsToWatch_ &&
           latency_ == other.latency_ && flags_ == other.flags_ && watchScope_ == other.watchScope_;
}

std::string STVAppleFSEventCollectingOptions::description() const {
    platform::Value::Array paths(pathsToWatch_.begin(), pathsToWatch_.end());
    // snprintf cuts the text of a very large latency at 127 characters; the paths have no such
    // bound and are added outside the buffer.
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "AFSOptions, sinceWhen: %llu, latency: %lf, flags: %u",
                  static_cast<unsigned long long>(sinceWhen_), latency_, flags_);
    return std::string(numbers) + ", pathsToWatch: " + platform::Value(paths).description();
}
