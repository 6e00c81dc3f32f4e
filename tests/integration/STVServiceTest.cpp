// The request service's queue, hold-back, pacing, cancellation and error paths, against the
// local test service over real TLS; the hold-back and the pacing in virtual time.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVGetDeviceListRequest.h"
#include "agent/client/STVModifiedURLCache.h"
#include "agent/client/STVRetryBackoff.h"
#include "agent/client/STVWriteFileRequest.h"
#include "platform/ManualScheduler.h"

using namespace service_testing;
using namespace std::chrono;
using Text = std::optional<std::string>;
using Devices = std::vector<STVDeviceInfo>;
using Duration = platform::Scheduler::Duration;

namespace {

// Fixture for tests that queue requests through `requests` and then run the main loop with
// `runUntil` until an `Outcome` is done. Network traffic takes real time, but hold-back and pacing
// timers sit on the manual clock and come due only when a test calls `clock->advance`. A test that
// waits for such a timer without advancing the clock would wait in vain.
class STVServiceTest : public ServiceTest {
  protected:
    // The member initializer of `clock` has run by the time this body does, so `scheduler` gets a
    // live object. gtest calls `SetUp` only after construction, so the manual clock is in place
    // before any set-up work or request.
    STVServiceTest() { scheduler = clock; }
    // The limiter is one object shared by the whole process. A test that stops at a failed ASSERT
    // while connections are forbidden would otherwise hold back the uploads of the tests after it.
    void TearDown() override {
        STVBandwidthLimiter::sharedBandwidthLimiter().setConnectionForbidden(false);
    }

    // Returns the id of the queued request, or nothing if it was refused at once. Without `who`
    // the fixture's own client is used, which some tests replace, so it is read at the time of the
    // call.
    std::optional<std::string> listDevices(Outcome& outcome,
                                           std::shared_ptr<STVClient> who = nullptr) {
        return requests->getDeviceListWithClient(who ? who : client, outcome.success<Devices>(),
                                                 outcome.failure());
    }
    // The path is made from the size, so the default of 10 bytes writes to "/f10"; two uploads of
    // the same size to one device share a path.
    std::optional<std::string> writeFile(Outcome& outcome, const std::string& device,
                                         size_t bytes = 10) {
        return requests->writeFileWithClient(client, outcome.success<Text>(), outcome.failure(),
                                             device, "/f" + std::to_string(bytes), FileDate::now(),
                                             Base64::Bytes(bytes, 'x'), std::nullopt);
    }
    // The operations in the order the service logged them. `registerDevice` leaves a "setDevice"
    // entry too, so tests that register a device expect that name first.
    std::vector<std::string> operations() {
        std::vector<std::string> names;
        for (const auto& request : service.requests()) names.push_back(request["operation"]);
        return names;
    }
    // When the service's one pending timer comes.
    std::optional<Duration> pendingTimer() {
        // Gives the time left from the clock's present moment, not an absolute time. More than one
        // timer is reported as a failure with EXPECT, since ASSERT cannot be used in a function
        // that returns a value.
        auto pending = clock->pending();
        EXPECT_LE(pending.size(), 1u);
        if (pending.empty()) return std::nullopt;
        return pending[0].dueIn;
    }

    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
};

}  // namespace

// Each case must be refused inside the call itself: no id comes back, and the error call-back,
// where there is one, has already run. The loop is not run until all the cases are through, so an
// error posted for later would fail the check.
TEST_F(STVServiceTest, RefusalsAreReportedAtOnceAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<Text(Outcome&)> add;
        std::optional<std::int64_t> code;  // nothing: no call-back at all
        bool described;
    };
    // The byte E9 is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence
    // that the following '.' cannot continue. The string is therefore not valid UTF-8.
    std::string invalidName = "/caf\xE9.txt";
    Case cases[] = {
        {"no client",
         [&](Outcome& o) {
             return requests->getDeviceListWithClient(nullptr, o.success<Devices>(), o.failure());
         },
         1, false},
        {"no success call-back",
         [&](Outcome& o) {
             return requests->getDeviceListWithClient(client, nullptr, o.failure());
         },
         1, false},
        {"no error call-back",
         [&](Outcome& o) {
             return requests->getDeviceListWithClient(client, o.success<Devices>(), nullptr);
         },
         std::nullopt, false},
        {"a name the message cannot carry",
         [&](Outcome& o) {
             return requests->createFolderWithClient(client, o.success<bool>(), o.failure(), "d",
                                                     invalidName);
         },
         1, true},
        {"a page that is not https",
         [&](Outcome& o) {
             return requests->openURL("http://pages.stovari.test/pages/x", client,
                                      o.success<std::string>(), o.failure());
         },
         1, true},
        {"disabled",
         [&](Outcome& o) {
             // Disabled only around this one call. The service has to be enabled again before
             // returning, because the request after the loop must be accepted.
             requests->setEnabled(false);
             auto id = listDevices(o);
             requests->setEnabled(true);
             return id;
         },
         4, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        EXPECT_FALSE(c.add(outcome));
        // With no error call-back there is nobody to tell, so `done` must stay false; in the other
        // cases it must be true already.
        EXPECT_EQ(outcome.done, c.code.has_value());  // before the loop has run
        if (c.code) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain(), kSTVServiceErrorDomain);
            EXPECT_EQ(outcome.error->code(), *c.code);
            EXPECT_EQ(outcome.description().has_value(), c.described);
        }
    }
    // None of them reached the service; the service is idle and takes the next request.
    Outcome next;
    // A single logged "getDeviceList" proves two things at once: this request was taken, and none
    // of the refused ones was sent before it.
    listDevices(next);
    ASSERT_TRUE(runUntil([&] { return next.done; }));
    EXPECT_EQ(operations(), std::vector<std::string>{"getDeviceList"});
}

// Runs one device list request per way of failing. Code 3 stands for a service that answered with
// a fault or something unreadable, and goes with a reachability report of true; code 2 stands for
// a service out of reach, and goes with false.
TEST_F(STVServiceTest, FailuresReachTheCallerWithTheirCodes) {
    std::string device = registerDevice();
    testsupport::TestServiceProcess stranger;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::int64_t code;
        std::optional<std::string> description;  // "*": any
        // Set in every case, and it must be, since the check at the end of the loop dereferences
        // it.
        std::optional<bool> toldReachability;
        // The seconds the service asked to wait, for an unavailable service.
        std::optional<std::int64_t> retryAfter = std::nullopt;
    };
    auto settings = settingsFor(service);
    Case cases[] = {
        {"fault",
         [&] {
             service.inject(
                 {{"operation", "getDeviceList"}, {"action", "fault"}, {"description", "Busy"}});
         },
         3, "Busy", true},
        {"malformed XML",
         [&] {
             service.inject({{"operation", "getDeviceList"}, {"action", "malformed"}});
         },
         3, "*", true},
        // A page that is no reply, with a status that says the service is down for a while,
        // is a service out of reach; with another status it is an unreadable reply.
        {"an error page",
         [&] {
             service.inject(
                 {{"operation", "getDeviceList"}, {"action", "status"}, {"status", 404}});
         },
         3, "*", true},
        {"the service unavailable",
         [&] {
             service.inject(
                 {{"operation", "getDeviceList"}, {"action", "status"}, {"status", 503}});
         },
         2, "The service answered with HTTP status 503", false},
        {"too many requests, wait 90 s",
         [&] {
             service.inject({{"operation", "getDeviceList"},
                             {"action", "status"},
                             {"status", 429},
                             {"retryAfter", "90"}});
         },
         2, "The service answered with HTTP status 429", false, 90},
        {"a gateway's error",
         [&] {
             service.inject(
                 {{"operation", "getDeviceList"}, {"action", "status"}, {"status", 502}});
         },
         2, "The service answered with HTTP status 502", false},
        {"dropped connection",
         [&] {
             // Every time: a read lost with a kept-alive connection is sent once more.
             service.inject({{"operation", "getDeviceList"}, {"action", "drop"}, {"times", -1}});
         },
         2, std::nullopt, false},
        {"refused connection",
         [&] {
             // Works on a copy, so that `settings` stays good for the next case. Port 1 on the
             // loopback address normally has no listener, so the connection is refused at once.
             auto refused = settings;
             refused.connectTo["tsms.stovari.test"] = "127.0.0.1:1";
             STVNetworkTool::useSettings(refused);
         },
         2, std::nullopt, false},
        {"wrong server certificate",
         [&] {
             // Only the address is taken from the other service; everything else, including what
             // is trusted, remains as for `service`. The handshake thus meets a server whose
             // certificate does not fit.
             auto other = settings;
             other.connectTo = settingsFor(stranger).connectTo;
             STVNetworkTool::useSettings(other);
         },
         2, std::nullopt, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets come before `arrange`, as a case may change either. Without them the endless
        // drop would still be in force, and the refused address would still be used, in the cases
        // that follow.
        STVNetworkTool::useSettings(settings);
        service.command({{"command", "clearInjections"}});
        c.arrange();
        // Emptied so that the comparison below sees the reports of this request alone. It expects
        // exactly one, even for the dropped connection, where the request is sent twice.
        lastRequestSuccessful.clear();
        Outcome outcome;
        listDevices(outcome);
        ASSERT_TRUE(runUntil([&] { return outcome.done; }));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), c.code);
        if (c.description == "*")
            EXPECT_FALSE(outcome.description().value_or("").empty());
        else
            EXPECT_EQ(outcome.description(), c.description);
        // A fault or unreadable reply carries a user info, empty without a description; so
        // does an unavailable service, with the wait it asked for.
        EXPECT_EQ(outcome.error->userInfo().has_value(), c.code == 3 || c.description);
        // Only the case with status 429 expects a value: its "90" must arrive as the integer 90.
        // The 503 and 502 cases have a user info but no wait in it, so the lookup must give
        // nothing.
        const auto* retryAfter =
            outcome.error->userInfo()
                ? outcome.error->userInfo()->find(kSTVServiceErrorRetryAfterKey)
                : nullptr;
        EXPECT_EQ(retryAfter ? retryAfter->asInteger() : std::nullopt, c.retryAfter);
        EXPECT_EQ(lastRequestSuccessful, std::vector<bool>{*c.toldReachability});
    }
    // The last case left the connection pointing at the other service, which would make the
    // requests below fail for the wrong reason.
    STVNetworkTool::useSettings(settings);
    service.command({{"command", "clearInjections"}});
    service.inject({{"operation", "get-device-meta"}, {"action", "malformed"}});
    Outcome json;
    requests->getDeviceMetaWithDeviceId(
        device, client, json.success<std::optional<STVDeviceMetrics>>(), json.failure());
    ASSERT_TRUE(runUntil([&] { return json.done; }));
    ASSERT_TRUE(json.error);
    EXPECT_EQ(json.error->code(), 3);
    // Unlike the malformed XML above, which must come with some description, an unreadable JSON
    // reply has a user info that is present but empty.
    EXPECT_EQ(json.error->userInfo(), platform::Value::dictionary({}));
    // A JSON request meets the unavailable service as the others do.
    service.inject({{"operation", "get-device-meta"}, {"action", "status"}, {"status", 503}});
    Outcome unavailable;
    requests->getDeviceMetaWithDeviceId(device, client,
                                        unavailable.success<std::optional<STVDeviceMetrics>>(),
                                        unavailable.failure());
    ASSERT_TRUE(runUntil([&] { return unavailable.done; }));
    ASSERT_TRUE(unavailable.error);
    EXPECT_EQ(unavailable.error->code(), 2);
}

TEST_F(STVServiceTest, TheFirstRequestOfAClientWhoseIdentityComesLaterSucceeds) {
    // The handshake goes on without the certificate and the service refuses it before it reads
    // any request: the request goes out again with the identity once it is there.
    client->answerLater = true;
    Outcome list;
    listDevices(list);
    ASSERT_TRUE(runUntil([&] { return list.done; }));
    EXPECT_FALSE(list.error);
    EXPECT_EQ(operations(), std::vector<std::string>{"getDeviceList"});
    // The handshake is made twice, but the client is asked for its identity once: the answer to
    // the first demand serves the second attempt.
    EXPECT_EQ(client->demands, 1);
}

TEST_F(STVServiceTest, ARequestLostWithItsKeptAliveConnectionIsSentAgainOnlyWhenOnlyRead) {
    // The first request leaves its connection open for the next, which the service receives
    // and then drops unanswered. A write could have been done already: it fails, sent once,
    // whether the identity for the fresh connection comes at once or later. A read goes once
    // more on a fresh connection.
    struct Case {
        const char* name;
        bool answerLater;
        bool read;
        int drops;          // -1: every time
        std::int64_t code;  // 0: success
        // How often the service logged the operation, retries included. A read lost once gives 2,
        // the second being answered; a read lost every time also gives 2, which shows that there
        // is one retry and no more.
        size_t sent;
    };
    Case cases[] = {
        {"a write, identity at once", false, false, -1, 2, 1},
        {"a write, identity later", true, false, -1, 2, 1},
        {"a read, identity at once", false, true, 1, 0, 2},
        {"a read, identity later", true, true, 1, 0, 2},
        {"a read lost twice", true, true, -1, 2, 2},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own, so that no connection is left over from the case before.
        std::string clientId = "k" + std::to_string(++round);
        client = std::make_shared<TestClient>(clientId, std::vector{service.issueClient(clientId)});
        client->answerLater = c.answerLater;
        // Needed for more than the device: this request opens the connection that is kept alive
        // and on which the next one is lost.
        registerDevice("first");

        const std::string operation = c.read ? "getDeviceList" : "setDevice";
        service.inject({{"operation", operation}, {"action", "drop"}, {"times", c.drops}});
        // Taken after the registration, which is itself a "setDevice". Counted from the start of
        // the log, the write cases would find 2 entries instead of 1.
        size_t before = service.requests().size();
        Outcome outcome;
        if (c.read)
            listDevices(outcome);
        else
            requests->setDeviceWithClient(client, outcome.success<Text>(), outcome.failure(), "",
                                          "second", true, "WINDOWS_SYSTEM");
        ASSERT_TRUE(runUntil([&] { return outcome.done; }));
        EXPECT_EQ(outcome.error ? outcome.error->code() : 0, c.code);
        auto logged = service.requests();
        size_t sent = 0;
        for (size_t i = before; i < logged.size(); ++i) sent += logged[i]["operation"] == operation;
        EXPECT_EQ(sent, c.sent);

        // The service is not held up: the next request goes out on a fresh connection.
        service.command({{"command", "clearInjections"}});
        Outcome next;
        listDevices(next);
        ASSERT_TRUE(runUntil([&] { return next.done; }));
        EXPECT_FALSE(next.error);
    }
}

// The client's first identity was issued by another service and is refused; after one invalidation
// it offers the second, which is accepted. Neither caller sees an error.
TEST_F(STVServiceTest, ARefusedCertificateIsOfferedAgainWithTheClientsNextIdentity) {
    testsupport::TestServiceProcess stranger;
    client = std::make_shared<TestClient>("c1", std::vector{stranger.issueClient("c1"), identity});
    Outcome first, second;
    auto firstId = listDevices(first);
    listDevices(second);
    ASSERT_TRUE(runUntil([&] { return first.done && second.done; }));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(client->invalidations, 1);
    // It kept its place at the head of the queue: the service saw it first.
    auto logged = service.requests();
    // Two entries for two requests: the attempt with the refused certificate never got as far as
    // the log.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["clientId"], "c1");
    EXPECT_TRUE(firstId);
}

TEST_F(STVServiceTest, ACertificateRefusedAgainFailsTheRequest) {
    testsupport::TestServiceProcess stranger;
    client = std::make_shared<TestClient>("c1", std::vector{stranger.issueClient("c1")});
    Outcome outcome, next;
    listDevices(outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.done; }));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), 2);
    // One invalidation is the limit. When the certificate is refused after that, the request fails
    // with code 2 instead of going round again, which would block the queue.
    EXPECT_EQ(client->invalidations, 1);
    EXPECT_TRUE(service.requests().empty());
    // A new client with the same id but a good identity. It must succeed, so the earlier refusal
    // may not be remembered against the id.
    client = std::make_shared<TestClient>("c1", std::vector{identity});
    listDevices(next);
    ASSERT_TRUE(runUntil([&] { return next.done; }));
    EXPECT_FALSE(next.error);
}

TEST_F(STVServiceTest, OtherHostsNeverGetTheClientsCertificate) {
    // A page host that asks for a client certificate, as the authenticated port does.
    auto settings = settingsFor(service);
    // Both names now lead to the same port, so the page host demands a client certificate during
    // the handshake. Only the host name in the URL tells the service that the identity must not be
    // used.
    settings.connectTo["pages.stovari.test"] = settings.connectTo["tsms.stovari.test"];
    STVNetworkTool::useSettings(settings);
    Outcome page;
    requests->openURL("https://pages.stovari.test/sms/v1/json/external.php?mode=client-callback",
                      client, page.success<std::string>(), page.failure());
    ASSERT_TRUE(runUntil([&] { return page.done; }));
    ASSERT_TRUE(page.error);
    EXPECT_EQ(page.error->code(), 2);
    // Zero demands means that the client was not even asked for its identity. The request fails
    // with code 2, and nothing reaches the log.
    EXPECT_EQ(client->demands, 0);
    EXPECT_EQ(client->invalidations, 0);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(STVServiceTest, WithoutAnIdentityRequestsFail) {
    struct Case {
        TestClient::Answer answer;
        bool canceledBefore;
        std::int64_t code;
    } cases[] = {{TestClient::Answer::Error, false, 4},
                 {TestClient::Answer::Cancel, false, -3},
                 {TestClient::Answer::Identity, true, -3}};
    for (const auto& c : cases) {
        // The ids come out as "c14", "c7" and "c7x". The suffix is needed because the last two
        // cases share code -3 and would otherwise share an id.
        auto other = std::make_shared<TestClient>(
            "c" + std::to_string(c.code + 10) + (c.canceledBefore ? "x" : ""),
            std::vector{identity});
        other->answer = c.answer;
        other->requestsCanceled = c.canceledBefore;
        Outcome outcome, queued;
        listDevices(outcome, other);
        // A second request of the same client, waiting behind the first. It must fail too and not
        // stay in the queue, though its code is left open.
        listDevices(queued, other);
        ASSERT_TRUE(runUntil([&] { return outcome.done && queued.done; }));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), c.code);
        ASSERT_TRUE(queued.error);
    }
    // The service goes on with other clients.
    Outcome later;
    listDevices(later);
    ASSERT_TRUE(runUntil([&] { return later.done; }));
    EXPECT_FALSE(later.error);
}

TEST_F(STVServiceTest, SendsOneAtATimeAndLetsOthersOvertakeHeldUploads) {
    std::string device = registerDevice();
    // The delay keeps the first list request under way long enough for the other two to queue up
    // behind it. Without it, an early second send could go unnoticed.
    service.inject({{"operation", "getDeviceList"}, {"action", "delay"}, {"delayMs", 300}});
    std::vector<size_t> seenAtFinish;
    Outcome a, b, c;
    requests->getDeviceListWithClient(
        client,
        [&](const Devices&) {
            // Reads the log at the moment of the call-back. After the first list it holds
            // "setDevice" and one "getDeviceList", so 2; after the second list 3. A request sent
            // ahead of its turn could push these numbers up.
            seenAtFinish.push_back(service.requests().size());
            a.done = true;
        },
        a.failure());
    requests->getDeviceListWithClient(
        client,
        [&](const Devices&) {
            seenAtFinish.push_back(service.requests().size());
            b.done = true;
        },
        b.failure());
    requests->createFolderWithClient(client, c.success<bool>(), c.failure(), device, "/x");
    ASSERT_TRUE(runUntil([&] { return a.done && b.done && c.done; }));
    // When each call-back runs, the service has seen no later request yet.
    EXPECT_EQ(seenAtFinish, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(operations(), (std::vector<std::string>{"setDevice", "getDeviceList", "getDeviceList",
                                                      "createFolder"}));

    // While connections are forbidden an upload waits in its place and others go first.
    STVBandwidthLimiter::sharedBandwidthLimiter().setConnectionForbidden(true);
    Outcome upload, list;
    writeFile(upload, device);
    listDevices(list);
    // Waits for the timer as well as the list, since the timer is set only once the upload is the
    // one request left, and that may come after the list's call-back.
    ASSERT_TRUE(runUntil([&] { return list.done && pendingTimer(); }));
    // Alone, it is looked at again every second.
    for (int look = 0; look < 3; ++look) {
        EXPECT_EQ(pendingTimer(), Duration(1s));
        // Advancing runs the look that is due, and the look must set the next timer before
        // `advance` returns: the main loop does not run between two rounds.
        clock->advance(1s);
    }
    EXPECT_FALSE(upload.done);
    STVBandwidthLimiter::sharedBandwidthLimiter().setConnectionForbidden(false);
    clock->advance(1s);  // found by the next look
    ASSERT_TRUE(runUntil([&] { return upload.done; }));
    EXPECT_FALSE(upload.error);
    auto names = operations();
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"getDeviceList", "writeFile"}));
}

TEST_F(STVServiceTest, CancelledRequestsCallNothingAndTheNextOneStarts) {
    std::string device = registerDevice();
    service.inject({{"operation", "getDeviceList"}, {"action", "delay"}, {"delayMs", 300}});
    Outcome current, queued, next;
    auto currentId = listDevices(current);
    auto queuedId = requests->createFolderWithClient(client, queued.success<bool>(),
                                                     queued.failure(), device, "/never");
    requests->createFolderWithClient(client, next.success<bool>(), next.failure(), device, "/next");
    // Two entries are "setDevice" and the list request. Waiting for them makes sure that the list
    // is cancelled while its reply is outstanding, not while it is still queued.
    ASSERT_TRUE(
        runUntil([&] { return service.requests().size() == 2; }));  // the list is on its way
    // The queued request goes first. Cancelling the current one lets the next in the queue start,
    // and that would be this one if it were still there.
    requests->cancelRequestWithID(queuedId);
    requests->cancelRequestWithID(currentId);
    // An unknown id and no id at all must both be ignored without disturbing the request that now
    // runs.
    requests->cancelRequestWithID(std::string("no such id"));
    requests->cancelRequestWithID(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return next.done; }));
    EXPECT_FALSE(next.error);
    // 400 ms is longer than the 300 ms delay, so a late reply to the cancelled list would arrive
    // within this time and set `current.done`.
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode, milliseconds(400));
    EXPECT_FALSE(current.done);
    EXPECT_FALSE(queued.done);
    EXPECT_EQ(operations(),
              (std::vector<std::string>{"setDevice", "getDeviceList", "createFolder"}));

    // Cancelling all fails every known request once with code 4 and leaves the service idle.
    service.inject({{"operation", "getDeviceList"}, {"action", "delay"}, {"delayMs", 300}});
    // Sized once, before any request is made, so that the outcomes do not move in memory while
    // call-backs are tied to them.
    std::vector<Outcome> all(4);
    for (auto& outcome : all) listDevices(outcome);
    // The three requests from the first half and the first of these four make 4. The cancellation
    // thus meets one request on its way and three in the queue.
    ASSERT_TRUE(runUntil([&] { return service.requests().size() == 4; }));
    requests->cancelAllRequests();
    for (auto& outcome : all) {
        // Checked without running the loop: the error call-backs must have run inside
        // `cancelAllRequests`.
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.error->code(), 4);
    }
    Outcome after;
    listDevices(after);
    ASSERT_TRUE(runUntil([&] { return after.done; }));
    EXPECT_FALSE(after.error);
}

// A request of 5120 or more holds back the next until one second has gone by since it started; the
// time it took itself counts towards that second. Shorter requests cause no pause.
TEST_F(STVServiceTest, LargeRequestsOccupyTheConnectionForASecond) {
    std::string device = registerDevice();
    // Envelopes of an exact length: the Base64 data grows by fours, the path by ones.
    auto make = [&](size_t extra, size_t bytes) {
        return std::make_shared<STVWriteFileRequest>(device, "/p" + std::string(extra, 'x'),
                                                     FileDate::now(), Base64::Bytes(bytes, 'y'),
                                                     std::nullopt);
    };
    auto upload = [&](std::uint64_t length) {
        // The length with the shortest path and no data. What is left is filled with whole groups
        // of four Base64 characters, three bytes each, and up to three path characters. A rest of
        // 1003, for example, gives 3 characters and 750 bytes, which encode to 1000. `length` must
        // not be below the overhead, as the unsigned subtraction would wrap round.
        std::uint64_t overhead = make(0, 0)->length();
        std::uint64_t rest = length - overhead;
        auto request = make(rest % 4, 3 * (rest / 4));
        // Guards the sum above: if some other part of the envelope changed its size with the data
        // or path, the cases at the limit would no longer test the limit.
        EXPECT_EQ(request->length(), length);
        return request;
    };
    // With 6000 and 200 ms, 1000 - 200 leaves a pause of 800 ms. 5120 is the first length that
    // pauses and 5119 the last that does not. At 1500 ms the second is already over, so even a
    // long request leaves no pause.
    struct Case {
        std::uint64_t length;
        milliseconds took;
        std::optional<milliseconds> pause;
    } cases[] = {{6000, milliseconds(200), milliseconds(800)},
                 {5120, milliseconds(0), milliseconds(1000)},
                 {5119, milliseconds(200), std::nullopt},
                 {6000, milliseconds(1500), std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Outcome first, second;
        requests->addRequest(
            upload(c.length), client,
            [&](const std::any&) {
                // On the manual clock a request takes no time by itself. Moving the clock inside
                // the call-back gives it a duration, which works because the pause is worked out
                // after the call-back returns.
                clock->advance(c.took);
                first.done = true;
            },
            first.failure());
        listDevices(second);
        ASSERT_TRUE(runUntil([&] { return first.done; }));
        if (c.pause) {
            EXPECT_EQ(pendingTimer(), Duration(*c.pause));
            // Stops one millisecond short, then runs the loop in real time so that a request let
            // through too early has the chance to finish and be noticed.
            clock->advance(*c.pause - 1ms);
            platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode, milliseconds(200));
            EXPECT_FALSE(second.done);  // held until the pause is over
            clock->advance(1ms);
        } else {
            EXPECT_FALSE(pendingTimer());
        }
        ASSERT_TRUE(runUntil([&] { return second.done; }));
    }
}

// Covers the rewriting of the host: a missing or empty id becomes "0", a port is kept, and a host
// name repeated in the query is left alone. The scheme is compared as written, so "HTTPS" passes
// unchanged like "http". An id with characters that do not belong in a host name gives no request
// at all.
TEST(STVServiceURLTest, PutsTheClientIdInFrontOfHttpsHostsOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> clientId;
        std::optional<std::string> result;
    } cases[] = {
        {"https://tsms.stovari.test/sms/v1/json/external.php?mode=x&host=tsms.stovari.test", "c1",
         "https://c1.tsms.stovari.test/sms/v1/json/external.php?mode=x&host=tsms.stovari.test"},
        {"https://io.stovari.test:8443/io/v1/soap/io-v1_1.php", "ab-12",
         "https://ab-12.io.stovari.test:8443/io/v1/soap/io-v1_1.php"},
        {"https://tsms.stovari.test", std::nullopt, "https://0.tsms.stovari.test"},
        {"https://tsms.stovari.test/", "", "https://0.tsms.stovari.test/"},
        {"http://tsms.stovari.test/x", "c1", "http://tsms.stovari.test/x"},
        {"HTTPS://tsms.stovari.test/x", "c1", "HTTPS://tsms.stovari.test/x"},
        {"https://tsms.stovari.test/x", "evil.com/#", std::nullopt},
        {"https://tsms.stovari.test/x", "a b", std::nullopt},
    };
    for (const auto& c : cases) {
        platform::UrlRequest request;
        request.url = c.url;
        auto modified = STVService::modifyRequestsURL(request, c.clientId);
        EXPECT_EQ(modified ? std::optional(modified->url) : std::nullopt, c.result) << c.url;
    }
    // No request in, no request out.
    EXPECT_FALSE(STVService::modifyRequestsURL(std::nullopt, "c1"));
}

// Nothing reads a reply back from the response cache: the replies of an upload, sent for every
// file, are not stored; the others still are.
TEST_F(STVServiceTest, TheRepliesOfAnUploadStayOutOfTheResponseCache) {
    const auto installed = platform::UrlCache::sharedURLCache();
    auto cache = std::make_shared<STVModifiedURLCache>(STVModifiedURLCache::kMemoryCapacity, 0,
                                                       std::nullopt);
    platform::UrlCache::setSharedURLCache(cache);
    // Puts the former cache back when the test ends in any way, including the early return of a
    // failed ASSERT. The shared cache is global, so other tests would go on using this one.
    struct Restore {
        std::shared_ptr<platform::UrlCache> cache;
        ~Restore() { platform::UrlCache::setSharedURLCache(cache); }
    } restore{installed};
    const std::string device = registerDevice();
    // Read after the registration, whose own reply may have been counted. From here the upload
    // must add nothing and the list one; a stored upload reply would make it two.
    const auto before = cache->counter();
    Outcome upload, list;
    writeFile(upload, device);
    listDevices(list);
    ASSERT_TRUE(runUntil([&] { return upload.done && list.done; }));
    EXPECT_FALSE(upload.error);
    EXPECT_EQ(cache->counter(), before + 1);
}

// Both requests have the same type, content and client and are queued together. If their ids were
// equal, cancelling by id could not tell them apart.
TEST_F(STVServiceTest, EqualRequestsGetDifferentIds) {
    Outcome a, b;
    auto first = requests->addRequest(
        std::make_shared<STVGetDeviceListRequest>(), client,
        [&](const std::any&) { a.done = true; }, a.failure());
    auto second = requests->addRequest(
        std::make_shared<STVGetDeviceListRequest>(), client,
        [&](const std::any&) { b.done = true; }, b.failure());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(runUntil([&] { return a.done && b.done; }));
}

TEST_F(STVServiceTest, AResultOfAnotherTypeThanTheCallerTakesIsAnUnreadableReply) {
    // A device list, taken as a yes or no.
    Outcome wrong, next;
    std::string log = testing_support::capturedLog([&] {
        // The type argument sets what the caller takes, while the request yields a list of
        // devices. The mismatch shows only at run time, when the reply is handed over, which is
        // why the loop runs inside the log capture.
        requests->addRequest<bool>(std::make_shared<STVGetDeviceListRequest>(), client,
                                   wrong.success<bool>(), wrong.failure());
        listDevices(next);
        EXPECT_TRUE(runUntil([&] { return wrong.done && next.done; }));
    });
    ASSERT_TRUE(wrong.error);
    // The success call-back must not run with a made-up value such as false; the caller gets the
    // error alone, with the code and empty user info of an unreadable reply.
    EXPECT_FALSE(wrong.result.has_value());
    EXPECT_EQ(wrong.error->domain(), kSTVServiceErrorDomain);
    EXPECT_EQ(wrong.error->code(), 3);
    EXPECT_EQ(wrong.error->userInfo(), platform::Value::dictionary({}));
    EXPECT_NE(log.find("unexpected type"), std::string::npos) << log;
    // The log must name the request class, since the error itself carries no description to find
    // the cause by.
    EXPECT_NE(log.find("STVGetDeviceListRequest"), std::string::npos) << log;
    EXPECT_FALSE(next.error) << "the service goes on";
}
