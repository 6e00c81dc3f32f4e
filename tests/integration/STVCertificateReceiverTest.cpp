// The certificate call against the local test service over HTTPS.
#include "agent/client/STVCertificateReceiver.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include "ServiceFixture.h"
#include "agent/client/STVNetworkTool.h"

using namespace service_testing;

namespace {

// The call asks the service to lock the container with this phrase, and commonNameInContainer
// needs the same one to open it again.
const std::string kPassPhrase = "Phrase of 11";

// Collects the outcome of one call. Both blocks capture `this`, so an Answer must stay where it is
// until its call has reported or was cancelled. `done` is set by success and failure alike;
// `error` tells which of the two it was.
struct Answer {
    bool done = false;
    std::optional<STVError> error;
    std::string pkcs12, clientId, accountId;

    STVCertificateReceiver::SuccessBlock success() {
        return [this](const std::string& p, const std::string& c, const std::string& a) {
            pkcs12 = p;
            clientId = c;
            accountId = a;
            done = true;
        };
    }
    STVCertificateReceiver::ErrorBlock failure() {
        return [this](const STVError& e) {
            error = e;
            done = true;
        };
    }
};

// Opens the PKCS#12 container and returns the common name of its certificate. Unreadable bytes, a
// wrong phrase or a missing key or certificate all give an empty string, so callers must compare
// with a name known not to be empty.
std::string commonNameInContainer(const std::string& container, const std::string& passphrase) {
    // d2i_PKCS12 moves the pointer it is given past what it parsed, so it gets a local one.
    const auto* bytes = reinterpret_cast<const unsigned char*>(container.data());
    PKCS12* parsed = d2i_PKCS12(nullptr, &bytes, static_cast<long>(container.size()));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string name;
    if (parsed && PKCS12_parse(parsed, passphrase.c_str(), &key, &certificate, nullptr) == 1 &&
        key && certificate) {
        if (auto identity = platform::Identity::create(certificate, key))
            name = identity->commonName();
    }
    // These free functions accept null, so one clean-up serves every way through the function.
    // `identity` has already gone out of scope here.
    EVP_PKEY_free(key);
    X509_free(certificate);
    PKCS12_free(parsed);
    return name;
}

// Gives each test its own service process and receiver. The network settings are static and
// outlast a test, so SetUp points them at the new service each time.
class CertificateCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        STVNetworkTool::useSettings(settingsFor(service));
    }
    // Starts a call and returns its id, which cancelRequest takes, or nullopt if the call could
    // not start. The outcome arrives in `answer` while runUntil waits.
    std::optional<std::string> ask(Answer& answer, const std::string& email,
                                   const std::string& password) {
        return receiver.getCertificateForEmail(email, password, "jo", std::nullopt, kPassPhrase,
                                               answer.success(), answer.failure());
    }

    testsupport::TestServiceProcess service;
    STVCertificateReceiver receiver;
};

TEST_F(CertificateCallTest, TheRightCredentialsGetACertificateOfTheClient) {
    Answer answer;
    ASSERT_TRUE(ask(answer, "user@stovari.test", "stovari-password"));
    ASSERT_TRUE(runUntil([&] { return answer.done; }));
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(answer.accountId, "account-1");
    // Without this check, an unreadable container and a missing client id would compare equal
    // below, both being empty.
    EXPECT_FALSE(answer.clientId.empty());
    EXPECT_EQ(commonNameInContainer(answer.pkcs12, kPassPhrase), answer.clientId);

    auto logged = service.requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["query"],
              "certPass=(redacted)&clientName=jo&mode=cert&userEmail=user@stovari.test&"
              "userPass=(redacted)");
    EXPECT_EQ(logged[0]["userAgent"], STVNetworkTool::userAgentHeaderValue());
}

TEST_F(CertificateCallTest, TheAccountsDriveIsOneOnlineStoreForAllItsLogins) {
    service.command({{"command", "addAccount"},
                     {"account",
                      {{"email", "d@stovari.test"},
                       {"password", "pw"},
                       {"accountId", "a3"},
                       {"drive", {{"/Welcome.txt", "hello"}}}}}});
    Answer first, second;
    ask(first, "d@stovari.test", "pw");
    // The first login has to be complete here, because putFile below needs its client id.
    ASSERT_TRUE(runUntil([&] { return first.done; }));
    ASSERT_FALSE(first.error);
    // The drive keeps what was put in it between the two logins.
    service.command({{"command", "putFile"},
                     {"clientId", first.clientId},
                     {"deviceId", "drive-a3"},
                     {"path", "/Later.txt"},
                     {"data", ""}});
    ask(second, "d@stovari.test", "pw");
    ASSERT_TRUE(runUntil([&] { return second.done; }));
    ASSERT_FALSE(second.error);
    // Each login makes a client of its own, yet the second one sees the file put there through the
    // first: Welcome.txt and Later.txt make the two files expected below.
    ASSERT_NE(first.clientId, second.clientId);
    auto devices =
        service.command({{"command", "state"}, {"clientId", second.clientId}})["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    const auto& drive = devices["drive-a3"];
    EXPECT_EQ(drive["name"], "(s:) drive");
    EXPECT_EQ(drive["type"], "ONLINE");
    EXPECT_EQ(drive["files"].size(), 2u) << drive.dump();
}

TEST_F(CertificateCallTest, RefusalsAndUnreadableRepliesAreTold) {
    // The malformed reply meets the first call only, so the second gets a readable refusal: code 5
    // for the one, code 1 for the other.
    service.inject({{"operation", "cert"}, {"action", "malformed"}});
    Answer unreadable, refused;
    ask(unreadable, "user@stovari.test", "stovari-password");
    ask(refused, "user@stovari.test", "wrong");
    ASSERT_TRUE(runUntil([&] { return unreadable.done && refused.done; }));
    EXPECT_EQ(unreadable.error, clientErrorWithCode(5));
    EXPECT_EQ(refused.error, clientErrorWithCode(1));
    // The service answers both and writes both down.
    auto logged = service.requests();
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& entry : logged) {
        EXPECT_EQ(entry["operation"], "cert");
        // A refused login still has HTTP status 200, so the receiver cannot tell a refusal from
        // the status alone.
        EXPECT_EQ(entry["status"], 200);
        EXPECT_EQ(entry["success"], false);
    }
}

TEST_F(CertificateCallTest, PasswordsOfAnyCharacterArriveExactly) {
    // "%41" must arrive as these three characters. Escaped once it travels as "%2541"; decoded
    // twice it would become "A" and the login would fail. The wrong password below begins with
    // "%2541", which a second decoding would turn into the right one.
    const std::string password = "%41 #&+=?/\xC3\xA9\"'<>";
    // Unescaped in a query, "+" can be read as a space and "&" would end the parameter.
    const std::string email = "jo+test&x@stovari.test";
    service.command({{"command", "addAccount"},
                     {"account", {{"email", email}, {"password", password}, {"accountId", "a2"}}}});
    Answer right, wrong;
    ask(right, email, password);
    ask(wrong, email, "%2541 #&+=?/\xC3\xA9\"'<>");
    ASSERT_TRUE(runUntil([&] { return right.done && wrong.done; }));
    EXPECT_FALSE(right.error);
    EXPECT_EQ(right.accountId, "a2");
    EXPECT_EQ(wrong.error, clientErrorWithCode(1));
}

TEST_F(CertificateCallTest, TransportFailuresAndUntrustedServersAreErrorFour) {
    auto settings = settingsFor(service);
    // Each case changes one setting of a working set, so the error can only come from that change.
    struct Case {
        const char* what;
        STVNetworkTool::Settings settings;
    } cases[] = {{"refused", settings}, {"untrusted", settings}};
    cases[0].settings.connectTo["sms.stovari.test"] = "127.0.0.1:1";
    cases[1].settings.extraCAFile = "";
    for (auto& c : cases) {
        STVNetworkTool::useSettings(c.settings);
        Answer answer;
        // An ASSERT in this lambda leaves only the lambda; the checks after it still run and fail
        // on the empty error.
        std::string log = testing_support::capturedLog([&] {
            ASSERT_TRUE(ask(answer, "user@stovari.test", "stovari-password"));
            ASSERT_TRUE(runUntil([&] { return answer.done; }));
        });
        EXPECT_EQ(answer.error, clientErrorWithCode(4)) << c.what;
        // Nothing of the call is logged: its URL holds the password.
        EXPECT_EQ(log.find("stovari-password"), std::string::npos) << log;
    }
    settings.smsServerURL = "https://";
    STVNetworkTool::useSettings(settings);
    Answer answer;
    // This URL has no host, so no call starts: ask returns nothing and the failure block has
    // already run by then, which is why no runUntil is needed.
    EXPECT_FALSE(ask(answer, "user@stovari.test", "stovari-password"));
    EXPECT_EQ(answer.error, clientErrorWithCode(4));
}

TEST_F(CertificateCallTest, OneCallRunsAtATime) {
    // Were both sent at once, the slow first call would finish after the second.
    service.inject({{"operation", "cert"}, {"action", "delay"}, {"delayMs", 300}});
    Answer first, second;
    ask(first, "user@stovari.test", "stovari-password");
    // The wrong password marks the second call, so the log shows the order: success first, then
    // refusal.
    ask(second, "user@stovari.test", "wrong");
    ASSERT_TRUE(runUntil([&] { return first.done && second.done; }));
    EXPECT_FALSE(first.error);
    EXPECT_EQ(second.error, clientErrorWithCode(1));
    auto logged = service.requests();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["success"], true);
    EXPECT_EQ(logged[1]["success"], false);
}

TEST_F(CertificateCallTest, CancelledCallsAnswerNothingAndTheNextOneStarts) {
    service.inject({{"operation", "cert"}, {"action", "delay"}, {"delayMs", 300}});
    Answer running, queued, next;
    auto runningId = ask(running, "user@stovari.test", "stovari-password");
    auto queuedId = ask(queued, "queued@stovari.test", "stovari-password");
    // The queued call is cancelled first: were the running one cancelled before it, the queued one
    // could take its place and be sent.
    receiver.cancelRequest(queuedId);
    receiver.cancelRequest(runningId);
    // An unknown id or none at all must leave the queue as it is; the next call still has to
    // succeed.
    receiver.cancelRequest(std::string("unknown"));
    receiver.cancelRequest(std::nullopt);
    ask(next, "user@stovari.test", "stovari-password");
    ASSERT_TRUE(runUntil([&] { return next.done; }));
    EXPECT_FALSE(next.error);
    // The queued call, which stood before the last one, was never sent.
    for (const auto& entry : service.requests())
        EXPECT_EQ(entry["query"].get<std::string>().find("queued@"), std::string::npos);
    // Either block would have set `done`, so a cancelled call reported neither success nor an
    // error.
    EXPECT_FALSE(running.done);
    EXPECT_FALSE(queued.done);
}

}  // namespace
