/*
 * Keeps cached replies apart by giving each request a distinct body before the base class stores
 * it. The capacity check, any clearing, the count and the store run under one lock, so two threads
 * cannot take the same number.
 */
#include "agent/client/STVModifiedURLCache.h"

#include <memory>

STVModifiedURLCache::STVModifiedURLCache(std::size_t memoryCapacity, std::size_t,
                                         const std::optional<std::string>&)
    : platform::UrlCache(memoryCapacity) {}

void STVModifiedURLCache::installSharedCache() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        platform::UrlCache::setSharedURLCache(
            std::make_shared<STVModifiedURLCache>(kMemoryCapacity, 0, std::nullopt));
    });
}

void STVModifiedURLCache::storeCachedResponse(const CachedResponse& response,
                                              const platform::UrlRequest* request) {
    std::lock_guard<std::mutex> guard(lock_);
    // With a capacity of 100000 bytes and 60000 in use, a response of 40000 still fits and one of
    // 40001 empties the cache.
    if (response.expectedContentLength + static_cast<std::int64_t>(currentMemoryUsage()) >
        static_cast<std::int64_t>(memoryCapacity())) {
        removeAllCachedResponses();
        counter_ = 0;
    }
    if (request == nullptr) return;  // nothing to store it under
    ++counter_;
    // Counter 258 gives the bytes 2, 1 and six zeros.
    std::string key(sizeof counter_, '\0');
    for (std::size_t byte = 0; byte < key.size(); ++byte)
        key[byte] = static_cast<char>((counter_ >> (8 * byte)) & 0xFF);
    const auto keyed = request->withBody(std::move(key));
    platform::UrlCache::storeCachedResponse(response, &keyed);
}

std::uint64_t STVModifiedURLCache::counter() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counter_;
}
