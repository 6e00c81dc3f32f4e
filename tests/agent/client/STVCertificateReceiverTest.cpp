// The certificate call's URL and the reading of its replies, without a network.
#include "agent/client/STVCertificateReceiver.h"

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "agent/client/Base64.h"
#include "support/Waiting.h"

namespace {

using platform::RunLoop;

// Letters, digits and "-", ".", "_", "~" pass unchanged; the other bytes here become "%" and two
// upper-case hex digits. The percent sign is encoded too, so a typed "%41" goes out as "%2541" and
// decodes back to "%41", not to "A". The work is done byte by byte, so one accented letter of two
// UTF-8 bytes gives two escapes.
TEST(STVCertificateReceiverURLTest, EveryValueReachesTheServiceExactlyAsTyped) {
    struct Case {
        std::string typed;
        std::string sent;
    } cases[] = {
        {"%41", "%2541"},
        {"#", "%23"},
        {"&", "%26"},
        {"+", "%2B"},
        {"a b", "a%20b"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"=?/:@;$,!*'()[]", "%3D%3F%2F%3A%40%3B%24%2C%21%2A%27%28%29%5B%5D"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"Az09-._~", "Az09-._~"},
        {std::string("a\0b\x7f", 4), "a%00b%7F"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(STVCertificateReceiver::stringToURLString(c.typed), c.sent) << c.typed;
}

TEST(STVCertificateReceiverURLTest, TheLoginsQueryHasItsKeysInOrderAndNoClientId) {
    // urlForEmail takes no host as an argument, so the settings must be in place before it is
    // called.
    STVNetworkTool::useSettings(client_testing::exampleSettings());
    EXPECT_EQ(STVCertificateReceiver::urlForEmail("jo+x@a.test", "p&w=1", "jo", std::nullopt,
                                                  "Pass Phrase"),
              "https://sms.example.test/sms/v1/json/user.php?mode=cert&userEmail=jo%2Bx%40a.test"
              "&userPass=p%26w%3D1&clientName=jo&certPass=Pass%20Phrase");
    // An absent value drops its key altogether instead of sending it empty, and clientId has its
    // place after clientName.
    EXPECT_EQ(
        STVCertificateReceiver::urlForEmail(std::nullopt, std::nullopt, "jo", "c1", std::nullopt),
        "https://sms.example.test/sms/v1/json/user.php?mode=cert&clientName=jo&clientId=c1");
}

struct ParseCase {
    const char* what;
    std::string body;
    std::optional<std::int64_t> errorCode;  // nothing: success
};

// GoogleTest finds this function through the parameter's type, so it has to stay in the namespace
// of ParseCase.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.what;
}

class STVCertificateReceiverParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(STVCertificateReceiverParseTest, RepliesAreJudgedByTheirBodyAlone) {
    const ParseCase& c = GetParam();
    STVCertificateReceiver receiver;
    std::optional<STVError> error;
    std::optional<std::string> received;
    receiver.parseData(
        "1", c.body,
        [&](const std::string& pkcs12, const std::string& clientId, const std::string& accountId) {
            // One joined text checks all three values and their order, and shows that the
            // container arrives already decoded from Base64.
            received = pkcs12 + "|" + clientId + "|" + accountId;
        },
        [&](const STVError& e) { error = e; });
    // The answer comes later, never inside the reading.
    EXPECT_FALSE(error || received);
    auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    // Either callback ends the wait. If neither comes, the limit turns a hang into a failed check
    // below.
    while (!error && !received && std::chrono::steady_clock::now() < limit)
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(10));
    if (c.errorCode) {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, clientErrorWithCode(*c.errorCode));
    } else {
        // An empty optional equals no text, so an error or a missing answer fails here as well.
        EXPECT_EQ(received, "container|c1|a1");
    }
}

TEST(STVCertificateReceiverCancelTest, AnAnswerAlreadyDueDoesNotCome) {
    STVCertificateReceiver receiver;
    bool answered = false;
    // The empty body makes an error due on the main loop, which has not run yet when the request
    // is cancelled under the same id.
    receiver.parseData(
        "7", "", [&](auto&, auto&, auto&) { answered = true; },
        [&](const STVError&) { answered = true; });
    receiver.cancelRequest(std::string("7"));
    bool later = false;
    // The marker is queued after the answer would have been, so once it has run the answer has had
    // its turn. This relies on the loop keeping that order and saves a fixed delay.
    RunLoop::main().perform([&] { later = true; });
    while (!later) RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(10));
    EXPECT_FALSE(answered);
}

// The length 9 counts the letters without the closing zero byte.
const std::string kContainer =
    Base64::base64Encoding(reinterpret_cast<const std::uint8_t*>("container"), 9);

// Code 1 stands for a refusal that brings a text, code 5 for a reply that cannot be used. The flag
// may be a JSON boolean or a number, but the text "true" is not accepted, and a refusal whose
// error is missing or a number falls to 5. The names become test name suffixes, so they must be
// unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Replies, STVCertificateReceiverParseTest,
    ::testing::Values(
        ParseCase{"success",
                  R"({"success":true,"result":{"pkcs12":")" + kContainer +
                      R"(","clientId":"c1","accountId":"a1"}})",
                  std::nullopt},
        ParseCase{"successAsNumber",
                  R"({"success":1,"result":{"pkcs12":")" + kContainer +
                      R"(","clientId":"c1","accountId":"a1"}})",
                  std::nullopt},
        ParseCase{"refusal", R"({"success":false,"error":"Wrong password"})", 1},
        ParseCase{"refusalAsNumber", R"({"success":0,"error":"Wrong password"})", 1},
        ParseCase{"refusalWithoutText", R"({"success":false})", 5},
        ParseCase{"refusalWithNumberError", R"({"success":false,"error":3})", 5},
        ParseCase{"successAsText", R"({"success":"true","error":"x"})", 5},
        ParseCase{"array", R"([{"success":true}])", 5}, ParseCase{"empty", "", 5},
        ParseCase{"notJSON", "<html>502</html>", 5},
        ParseCase{"notUTF8", "{\"success\":false,\"error\":\"\xff\"}", 5},
        ParseCase{"clientIdAsNumber",
                  R"({"success":true,"result":{"pkcs12":")" + kContainer +
                      R"(","clientId":7,"accountId":"a1"}})",
                  5},
        ParseCase{
            "pkcs12NotBase64",
            R"({"success":true,"result":{"pkcs12":"no*base64","clientId":"c1","accountId":"a1"}})",
            5},
        ParseCase{"emptyClientId",
                  R"({"success":true,"result":{"pkcs12":")" + kContainer +
                      R"(","clientId":"","accountId":"a1"}})",
                  5},
        ParseCase{"resultMissing", R"({"success":true})", 5}),
    [](const auto& test) { return std::string(test.param.what); });

}  // namespace
