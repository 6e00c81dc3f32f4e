#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/UrlConnection.h"
#include "platform/UrlRequest.h"

namespace platform {

// A store in memory of responses, each under the request it answered (its method, URL and
// body). Once a shared cache is installed, every connection of the process hands it each
// response it finished loading. Nothing reads it back on its own: every request asks the
// server again. Its memory is bounded by its capacity: the oldest responses go first to make
// room, and a response larger than the whole capacity is never kept (a connection does not
// even copy one). Safe to use from any thread.
class UrlCache {
  public:
    struct CachedResponse {
        UrlConnection::Response response;
        // The length the server announced for the body, -1 when it said none.
        std::int64_t expectedContentLength = -1;
        std::string data;
    };

    explicit UrlCache(std::size_t memoryCapacity);
    virtual ~UrlCache();
    UrlCache(const UrlCache&) = delete;
    UrlCache& operator=(const UrlCache&) = delete;

    // The process's cache, none until one is installed.
    static std::shared_ptr<UrlCache> sharedURLCache();
    static void setSharedURLCache(std::shared_ptr<UrlCache> cache);

    // Without a request nothing is stored. A response under the same request replaces the one
    // stored before.
    virtual void storeCachedResponse(const CachedResponse& response, const UrlRequest* request);
    std::optional<CachedResponse> cachedResponseForRequest(const UrlRequest& request) const;
    void removeAllCachedResponses();

    std::size_t memoryCapacity() const { return memoryCapacity_; }
    // The bytes of the bodies held.
    std::size_t currentMemoryUsage() const;

  private:
    struct Entry {
        std::string method;
        std::string url;
        std::string body;
        CachedResponse response;

        bool isFor(const UrlRequest& request) const {
            return method == request.method && url == request.url && body == request.body;
        }
    };

    const std::size_t memoryCapacity_;
    mutable std::mutex lock_;
    std::deque<Entry> entries_;  // oldest first
    std::size_t memoryUsage_ = 0;
};

}  // namespace platform
