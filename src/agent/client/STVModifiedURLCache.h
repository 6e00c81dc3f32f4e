#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/UrlCache.h"

// The process's URL cache, installed by the request service: small, in memory only, and never
// a reason for two replies to share a request. Each response is stored under a copy of its
// request whose body is the 8 bytes of a counter (least significant first), counted up for
// every response; when the response's announced length would take the memory in use past the
// capacity, everything stored is dropped first and the counter starts again from 0.
class STVModifiedURLCache : public platform::UrlCache {
  public:
    static constexpr std::size_t kMemoryCapacity = 100000;

    // Whatever disk store is asked for, none is made.
    STVModifiedURLCache(std::size_t memoryCapacity, std::size_t diskCapacity,
                        const std::optional<std::string>& diskPath);

    // Once per process: a cache of kMemoryCapacity bytes becomes the shared one.
    static void installSharedCache();

    void storeCachedResponse(const CachedResponse& response,
                             const platform::UrlRequest* request) override;
    std::uint64_t counter() const;

  private:
    mutable std::mutex lock_;
    std::uint64_t counter_ = 0;
};
