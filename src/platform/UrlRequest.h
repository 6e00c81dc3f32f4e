#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One HTTP request as prepared by its maker: what UrlConnection sends.
struct UrlRequest {
    std::string url;
    std::string method = "GET";
    // Sent in this order; names as written.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The longest wait for the connection or for the next data.
    std::chrono::seconds timeout{60};
    // The longest the whole exchange may take, however steadily data comes.
    std::chrono::milliseconds timeLimit = std::chrono::minutes(10);
    // The largest reply body accepted; a longer one fails the request.
    std::uint64_t maxBodyLength = 16u << 20;
    // A promise that the server does nothing on this request that a second sending would repeat
    // (it only reads): one lost with its connection before any reply may go out once more.
    bool safeToRepeat = false;
    // Whether the reply goes to the process's response cache, once one is installed.
    bool keptInCache = true;

    // The same request with another body, made without copying the old one.
    UrlRequest withBody(std::string newBody) const {
        UrlRequest copy;
        copy.url = url;
        copy.method = method;
        copy.headers = headers;
        copy.body = std::move(newBody);
        copy.timeout = timeout;
        copy.timeLimit = timeLimit;
        copy.maxBodyLength = maxBodyLength;
        copy.safeToRepeat = safeToRepeat;
        copy.keptInCache = keptInCache;
        return copy;
    }

    // The first header of that name (compared without case), or nothing.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < key.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(key[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return value;
        }
        return std::nullopt;
    }
};

}  // namespace platform
