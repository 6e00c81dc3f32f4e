/*
 * Holds response bodies up to a fixed number of bytes and looks them up by request, scanning the
 * entries in order. Storing drops any entry for the same request, then the oldest ones until the
 * new body fits. `memoryUsage_` has to change together with `entries_`, under `lock_`. The shared
 * cache pointer has a lock of its own.
 */
#include "platform/UrlCache.h"

#include <algorithm>

namespace platform {

namespace {

std::mutex& sharedLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<UrlCache>& sharedCache() {
    static std::shared_ptr<UrlCache> cache;
    return cache;
}

}  // namespace

UrlCache::UrlCache(std::size_t memoryCapacity) : memoryCapacity_(memoryCapacity) {}

UrlCache::~UrlCache() = default;

std::shared_ptr<UrlCache> UrlCache::sharedURLCache() {
    std::lock_guard<std::mutex> guard(sharedLock());
    // Returns a copy of the pointer, so a caller's cache stays alive when another is installed.
    return sharedCache();
}

void UrlCache::setSharedURLCache(std::shared_ptr<UrlCache> cache) {
    std::lock_guard<std::mutex> guard(sharedLock());
    sharedCache() = std::move(cache);
}

void UrlCache::storeCachedResponse(const CachedResponse& response, const UrlRequest* request) {
    // Checked before anything is removed: an oversized response leaves the earlier one for its
    // request in place. It also ensures the loop below can make enough room.
    if (request == nullptr || response.data.size() > memoryCapacity_) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& entry) { return entry.isFor(*request); });
    if (same != entries_.end()) {
        memoryUsage_ -= same->response.data.size();
        entries_.erase(same);
    }
    // With a capacity of 100 and bodies of 40 and 50 held, storing 30 would make 120; the 40 goes,
    // and 50 + 30 fits.
    while (!entries_.empty() && memoryUsage_ + response.data.size() > memoryCapacity_) {
        memoryUsage_ -= entries_.front().response.data.size();
        entries_.pop_front();
    }
    // A replaced response joins the back as the newest. Lookups do not reorder entries, so age
    // counts from storing, not from use.
    entries_.push_back({request->method, request->url, request->body, response});
    memoryUsage_ += response.data.size();
}

std::optional<UrlCache::CachedResponse> UrlCache::cachedResponseForRequest(
    const UrlRequest& request) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : entries_)
        if (entry.isFor(request)) return entry.response;
    return std::nullopt;
}

void UrlCache::removeAllCachedResponses() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
    memoryUsage_ = 0;
}

std::size_t UrlCache::currentMemoryUsage() const {
    std::lock_guard<std::mutex> guard(lock_);
    return memoryUsage_;
}

}  // namespace platform
