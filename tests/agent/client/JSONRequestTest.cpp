// The JSON calls: their URLs, the metrics message as written by the agent's writer, and the
// reading of replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ClientTestSupport.h"
#include "agent/client/JSON.h"
#include "agent/client/STVCallbackRequest.h"
#include "agent/client/STVClientMetrics.h"
#include "agent/client/STVGetDeviceMetaRequest.h"
#include "agent/client/STVSendClientMetricsRequest.h"
#include "agent/client/STVSendClientMetricsResponse.h"
#include "agent/client/STVWebRequest.h"

using client_testing::answer;
using client_testing::RecordingDelegate;

namespace {

class JSONRequestTest : public ::testing::Test {
  protected:
    // The settings are shared by the whole process and the requests take their addresses from
    // them, so they are set again before each test.
    void SetUp() override { STVNetworkTool::useSettings(client_testing::exampleSettings()); }
};

}  // namespace

TEST_F(JSONRequestTest, RepliesFailWithTheirResultTextOrNoDescription) {
    // A description is expected only where a failed reply has a text as its "result": "Device not
    // found" is passed on, while {"code":4} fails without one. Both true and "1" count as success.
    struct Case {
        std::string body;
        bool failed;
        std::optional<std::string> description;
    } cases[] = {
        {R"({"success":true,"result":{"backup_size":"1"}})", false, std::nullopt},
        {R"({"success":"1","result":{}})", false, std::nullopt},
        {R"({"success":false,"result":"Device not found"})", true, "Device not found"},
        {R"({"success":false,"result":{"code":4}})", true, std::nullopt},
        {R"({"result":{}})", true, std::nullopt},  // no "success" counts as false
        {R"([{"success":true}])", true, std::nullopt},
        {"<html>oops</html>", true, std::nullopt},
        {"", true, std::nullopt},
        {"{\"success\":true,\"result\":\"\xFF\"}", true, std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        STVGetDeviceMetaRequest request("dev-1");
        RecordingDelegate delegate;
        answer(request, delegate, c.body);
        // Exactly one report for each reply, also for a body that is not JSON or is empty.
        EXPECT_EQ(delegate.calls, 1);
        EXPECT_EQ(delegate.failed, c.failed);
        EXPECT_EQ(delegate.description, c.description);
    }
}

TEST_F(JSONRequestTest, DeviceMetadataIsReadIntoARecord) {
    // Left unescaped, this id would end at the "&" and add a second mode parameter to the URL.
    STVGetDeviceMetaRequest request("dev 1&mode=x");
    auto http = request.URLRequest();
    EXPECT_EQ(http->url,
              "https://tsms.example.test/sms/v1/json/external.php?mode=get-device-meta&deviceId="
              "dev%201%26mode%3Dx");
    EXPECT_EQ(http->method, "GET");
    EXPECT_EQ(http->timeout, std::chrono::seconds(60));
    EXPECT_EQ(http->headers.size(), 1u);
    EXPECT_TRUE(http->header("User-Agent"));
    // A GET has no body, so there is nothing to count.
    EXPECT_EQ(request.length(), 0u);

    RecordingDelegate delegate;
    // Numbers and texts are mixed on purpose: "123" and 7 must both be read as counts, and the odd
    // values show what becomes of a negative, a fraction, a null and a number in a text field.
    answer(request, delegate,
           R"({"success":true,"result":{"backup_size":"123","backup_count":7,"scan_time":99,
               "reconcile_time":"42","pending_size":-1,"used":2.9,"error_count":null,
               "name":"Mac HD","device_id":"dev-1","mount_point":5}})");
    // The type has to be named exactly as the request delivers it, optional included, or the
    // any_cast throws.
    auto metrics = delegate.as<std::optional<STVDeviceMetrics>>();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->backup_size, 123u);
    EXPECT_EQ(metrics->backup_count, 7u);
    EXPECT_EQ(metrics->scan_time, 0);  // not read
    EXPECT_EQ(metrics->reconcile_time, 42);
    // The -1 wraps around in the unsigned 64-bit field to its largest value.
    EXPECT_EQ(metrics->pending_size, UINT64_MAX);
    // The fraction is cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(metrics->used, 2u);
    EXPECT_EQ(metrics->error_count, 0u);
    EXPECT_EQ(metrics->name(), "Mac HD");
    EXPECT_EQ(metrics->device_id(), "dev-1");
    // The reply has the number 5 here; a text field does not convert it and stays unset.
    EXPECT_FALSE(metrics->mount_point());

    // A list where an object belongs is still a success, but with an empty record as its result.
    STVGetDeviceMetaRequest listResult("dev-1");
    RecordingDelegate listDelegate;
    answer(listResult, listDelegate, R"({"success":true,"result":[1,2]})");
    EXPECT_FALSE(listDelegate.as<std::optional<STVDeviceMetrics>>());
}

TEST_F(JSONRequestTest, CallbacksCarryTheirQueryButNotTheCallsOwnKeys) {
    // The query's own "mode" and "random" must be dropped, since the call sets both itself;
    // "action" and "note" pass, with the space escaped.
    STVCallbackRequest request("action=upgrade&mode=steal&random=1&note=a b");
    auto first = request.URLRequest();
    auto second = request.URLRequest();
    std::regex form(
        R"(https://tsms\.example\.test/sms/v1/json/external\.php\?mode=client-callback&action=upgrade&note=a%20b&random=(-?\d+))");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(first->url, a, form)) << first->url;
    ASSERT_TRUE(std::regex_match(second->url, b, form)) << second->url;
    // The number is drawn for each URLRequest call, so one request sent twice has two different
    // URLs.
    EXPECT_NE(a[1], b[1]);

    RecordingDelegate delegate;
    answer(request, delegate, R"({"success":true,"result":{"anything":1}})");
    // Nothing of the reply's content is handed on; success alone is reported, with a null pointer
    // as the object.
    EXPECT_EQ(delegate.as<std::nullptr_t>(), nullptr);
}

TEST_F(JSONRequestTest, WebPagesAreFetchedOverHttpsAndNeedASuccessStatus) {
    // Refusal is asked of the request before any URL is built: plain http and schemes other than
    // the web's are turned down alike.
    for (const char* url : {"http://portal.example.com/m", "file:///etc/passwd", "javascript:x"})
        EXPECT_TRUE(STVWebRequest(url).refusalReason()) << url;

    STVWebRequest page("https://pages.example.com/message?id=1");
    EXPECT_FALSE(page.refusalReason());
    EXPECT_FALSE(page.isNeedToExtendURLWithClientId());
    auto http = page.URLRequest();
    EXPECT_EQ(http->url, "https://pages.example.com/message?id=1");
    // Unlike the device metadata call, a page is fetched without even a User-Agent.
    EXPECT_TRUE(http->headers.empty());
    EXPECT_EQ(http->method, "GET");

    // The status decides and not the body: an empty 204 succeeds with an empty text, while a 404
    // fails although it brings a body.
    struct Case {
        long status;
        std::string body;
        bool failed;
    } cases[] = {
        {200, "<p>hi</p>", false}, {204, "", false}, {404, "not found", true}, {500, "", true}};
    for (const auto& c : cases) {
        STVWebRequest request("https://pages.example.com/");
        RecordingDelegate delegate;
        answer(request, delegate, c.body, c.status);
        EXPECT_EQ(delegate.failed, c.failed) << c.status;
        if (!c.failed) {
            EXPECT_EQ(delegate.as<std::string>(), c.body);
        }
    }
}

TEST_F(JSONRequestTest, TheMetricsMessageQuotesEveryScalar) {
    STVClientMetrics client;
    client.setAccount_id("acc-1");
    client.setClient_id("cl-1");
    // Quotes and a line feed have to be escaped in the message and come back unchanged when it is
    // parsed.
    client.setComputer("Jo's \"Mac\"\n");
    client.setUser("");
    client.runtime = 3600;
    client.interval = 2;
    client.bandwidth = 0x100000;
    client.bandwidth_active = 100;
    STVDeviceMetrics device;
    device.setDevice_id("dev-1");
    // The largest unsigned 64-bit value. Written as a text it keeps all its digits, which a reader
    // that takes numbers as doubles would lose.
    device.backup_size = 18446744073709551615u;
    device.scan_time = -5;
    client.setDevices({device});

    std::string body = client.serializeToJSON();
    // Throws on invalid JSON, which fails the test.
    nlohmann::json json = nlohmann::json::parse(body);  // valid JSON
    // Counts all keys of the message, so a key added to the writer shows up here even if no line
    // below looks at it; the count of 19 does the same for a device.
    EXPECT_EQ(json.size(), 20u);
    EXPECT_TRUE(std::regex_match(json["random-seed"].get<std::string>(), std::regex("-?\\d+")));
    EXPECT_EQ(json["mode"], "add-client-meta");
    EXPECT_EQ(json["account_id"], "acc-1");
    EXPECT_EQ(json["computer"], "Jo's \"Mac\"\n");
    // An empty user and the texts never set, such as "os", are both written as "temporary"; a
    // device's unset texts become "null" instead.
    EXPECT_EQ(json["user"], "temporary");
    EXPECT_EQ(json["dot_net"], "temporary");
    EXPECT_EQ(json["os"], "temporary");
    EXPECT_EQ(json["forceLoadDeviceStatus"], "1");
    EXPECT_EQ(json["interval"], "2");
    EXPECT_EQ(json["runtime"], "3600");
    // 0x100000 in decimal, as a text like the other numbers.
    EXPECT_EQ(json["bandwidth"], "1048576");
    EXPECT_EQ(json["bandwidth_idle"], "0");
    ASSERT_EQ(json["devices"].size(), 1u);
    const auto& d = json["devices"][0];
    EXPECT_EQ(d.size(), 19u);
    EXPECT_EQ(d["device_id"], "dev-1");
    EXPECT_EQ(d["name"], "null");
    EXPECT_EQ(d["mount_point"], "null");
    EXPECT_EQ(d["backup_size"], "18446744073709551615");
    EXPECT_EQ(d["scan_time"], "-5");
    EXPECT_FALSE(d.contains("deviceType"));
    EXPECT_NE(client.serializeToJSON(), body);  // a fresh seed each time

    STVClientMetrics empty;
    // Without devices the key is still there, with an empty list.
    EXPECT_EQ(nlohmann::json::parse(empty.serializeToJSON())["devices"], nlohmann::json::array());

    STVSendClientMetricsRequest request(client);
    auto http = request.URLRequest();
    EXPECT_EQ(http->url, "https://tsms.example.test/sms/v1/json/external.php");
    EXPECT_EQ(http->method, "POST");
    // The seed may differ in length from one message to the next, so length() has to describe the
    // very message that is sent.
    EXPECT_EQ(request.length(), http->body.size());
    EXPECT_TRUE(nlohmann::json::parse(http->body).is_object());
}

TEST_F(JSONRequestTest, MetricsRepliesGiveDeviceStatusesAndAMessage) {
    STVSendClientMetricsRequest request{STVClientMetrics()};
    RecordingDelegate delegate;
    answer(request, delegate,
           R"({"success":true,"result":{"deviceStatusList":[
                {"deviceId":"1","deviceType":"WINDOWS_SYSTEM"},7,{"deviceId":"2"}],
               "message":{"url":"https://pages.example.com/m","title":"Hi"}}})");
    auto response = delegate.as<STVSendClientMetricsResponse>();
    // The bare 7 in the list is skipped and the entries around it are kept in their order.
    ASSERT_EQ(response.deviceStatusArray().size(), 2u);
    EXPECT_EQ(response.deviceStatusArray()[0].deviceType(), "WINDOWS_SYSTEM");
    EXPECT_EQ(response.deviceStatusArray()[1].deviceId(), "2");
    EXPECT_FALSE(response.deviceStatusArray()[1].deviceType());
    ASSERT_TRUE(response.message());
    EXPECT_EQ(response.message()->title(), "Hi");
    EXPECT_EQ(response.message()->url(), "https://pages.example.com/m");

    STVSendClientMetricsRequest bare{STVClientMetrics()};
    RecordingDelegate bareDelegate;
    answer(bare, bareDelegate, R"({"success":true,"result":{}})");
    auto noMessage = bareDelegate.as<STVSendClientMetricsResponse>();
    EXPECT_TRUE(noMessage.deviceStatusArray().empty());
    ASSERT_TRUE(noMessage.message());  // made also without a "message"
    EXPECT_FALSE(noMessage.message()->url());

    // With a text as the result there is no message object at all, in contrast to the empty object
    // above.
    STVSendClientMetricsRequest text{STVClientMetrics()};
    RecordingDelegate textDelegate;
    answer(text, textDelegate, R"({"success":true,"result":"none"})");
    EXPECT_FALSE(textDelegate.as<STVSendClientMetricsResponse>().message());
}

TEST_F(JSONRequestTest, RepliesNestedTooDeeplyAreNotRead) {
    // For example, nested(2) gives "[[1]]", so the depth is the number of brackets before the
    // innermost value.
    auto nested = [](int depth, const std::string& inside = "1") {
        return std::string(depth, '[') + inside + std::string(depth, ']');
    };
    // The limit itself is still read. In the third case the object around the arrays is a level
    // too, which makes the same arrays one level too deep.
    struct Case {
        std::string text;
        bool read;
    } cases[] = {
        {nested(JSON::kMaxDepth), true},
        {nested(JSON::kMaxDepth + 1), false},
        {"{\"a\":" + nested(JSON::kMaxDepth) + "}", false},
        // Brackets in texts, escaped quotes among them, are no nesting.
        {"[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
    };
    // A refused text comes back as the library's discarded value, not as an exception.
    for (const auto& c : cases)
        EXPECT_EQ(!JSON::parseReply(c.text).is_discarded(), c.read) << c.text.substr(0, 40);

    // Once crashed the agent: the message's conversion recursed all the way down.
    STVSendClientMetricsRequest request{STVClientMetrics()};
    RecordingDelegate delegate;
    answer(request, delegate,
           R"({"success":true,"result":{"message":)" + nested(200000, "{}") + "}}");
    // The deep reply ends as an ordinary failure, reported once.
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_TRUE(delegate.failed);
}
