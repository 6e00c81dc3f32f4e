#include "agent/client/STVModifiedURLCache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestEnvironment.h"

namespace {

using CachedResponse = platform::UrlCache::CachedResponse;

platform::UrlRequest requestWithBody(std::string body) {
    platform::UrlRequest request;
    request.url = "https://io.example.test/io/v1/soap/io-v1_1.php";
    request.method = "POST";
    request.headers = {{"Soapaction", "readFile"}};
    request.body = std::move(body);
    return request;
}

// The key a response is stored under: the request with the counter's 8 bytes as its body.
platform::UrlRequest keyed(const platform::UrlRequest& request, std::uint64_t counter) {
    std::string body;
    for (int byte = 0; byte < 8; ++byte) body += static_cast<char>((counter >> (8 * byte)) & 0xFF);
    return request.withBody(body);
}

CachedResponse response(std::int64_t expected, std::size_t size, char fill) {
    CachedResponse cached;
    cached.response.statusCode = 200;
    cached.expectedContentLength = expected;
    cached.data.assign(size, fill);
    return cached;
}

}  // namespace

TEST(STVModifiedURLCacheTest,
     ARepliesAnnouncedLengthPastTheCapacityEmptiesItAndTheCounterStartsAgain) {
    testing_support::TemporaryFolder folder;
    STVModifiedURLCache cache(100, 1 << 20, folder / "cache");
    const auto request = requestWithBody("the envelope");
    struct Step {
        std::int64_t expected;  // -1: no length announced
        std::size_t size;
        std::uint64_t counter;
        std::size_t usage;
    };
    const Step steps[] = {
        {40, 40, 1, 40},  // the same request twice: two responses, under counters 1 and 2
        {40, 40, 2, 80},
        {30, 30, 1, 30},   // 30 + 80 > 100: everything goes, and the counter starts again
        {-1, 20, 2, 50},   // no announced length: nothing to compare
        {50, 50, 3, 100},  // exactly at the capacity is not past it
        {1, 1, 1, 1},
    };
    char fill = 'a';
    for (const auto& step : steps) {
        cache.storeCachedResponse(response(step.expected, step.size, fill++), &request);
        EXPECT_EQ(cache.counter(), step.counter) << "step " << fill - 'a';
        EXPECT_EQ(cache.currentMemoryUsage(), step.usage) << "step " << fill - 'a';
    }
    // The last response is under counter 1; nothing is under the request as it was sent, and
    // nothing under a counter dropped with the rest.
    auto stored = cache.cachedResponseForRequest(keyed(request, 1));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, "f");
    EXPECT_EQ(stored->response.statusCode, 200);
    EXPECT_EQ(stored->expectedContentLength, 1);
    EXPECT_FALSE(cache.cachedResponseForRequest(request));
    EXPECT_FALSE(cache.cachedResponseForRequest(keyed(request, 2)));

    // Without a request nothing is stored and nothing counted.
    cache.storeCachedResponse(response(2, 2, 'z'), nullptr);
    EXPECT_EQ(cache.counter(), 1u);
    EXPECT_EQ(cache.currentMemoryUsage(), 1u);
    // The disk store asked for is never made.
    EXPECT_FALSE(std::filesystem::exists(folder / "cache"));
}
