// HTTPS against the local test service: verified server certificates, the client-certificate
// question answered at once, later or not at all, failures by kind, and cancellation.
#include "platform/UrlConnection.h"

#include <gtest/gtest.h>

#include "platform/UrlCache.h"

#include <set>
#include <thread>

#include "support/ForgingRelay.h"
#include "support/TestServiceProcess.h"
#include "support/Waiting.h"

using platform::RunLoop;
using platform::UrlConnection;
using platform::UrlRequest;

namespace {

// Keeps what a connection reports and answers its certificate question in the way the test chose
// beforehand. Connections are given its plain address, so the tests declare it before the
// connection and it is destroyed after their handle to it.
struct Recorder : UrlConnection::Delegate {
    // IdentityLater answers from another thread after the callback has returned, and Nothing
    // leaves the question open.
    enum class Answer { Identity, IdentityLater, Without, Cancel, Nothing };
    Answer answer = Answer::Identity;
    // Null unless a test sets it. With the default answer, a challenge would then be answered with
    // a null credential.
    std::shared_ptr<const platform::Identity> identity;

    int responses = 0;
    long status = 0;
    std::string body;
    bool finished = false;
    std::optional<UrlConnection::Error> error;
    std::vector<std::string> challengedHosts;
    // Starts true and is and-ed with each response, so a single one delivered off the main loop
    // leaves it false for good.
    bool onLoopThread = true;

    // Either ending counts, so a wait on this also stops at a failure and the test can then show
    // the error. A cancelled connection is expected to reach neither.
    bool done() const { return finished || error; }

    void didReceiveResponse(UrlConnection&, const UrlConnection::Response& response) override {
        onLoopThread &= RunLoop::main().isCurrent();
        ++responses;
        status = response.statusCode;
    }
    void didReceiveData(UrlConnection&, const char* data, std::size_t length) override {
        // A body may arrive in several pieces, so each is added to what came before.
        body.append(data, length);
    }
    void connectionDidFinishLoading(UrlConnection&) override { finished = true; }
    void didFailWithError(UrlConnection&, const UrlConnection::Error& e) override { error = e; }
    void didReceiveAuthenticationChallenge(
        UrlConnection&, const std::shared_ptr<UrlConnection::Challenge>& challenge) override {
        challengedHosts.push_back(challenge->host());
        switch (answer) {
            case Answer::Identity:
                challenge->useCredential(identity);
                break;
            case Answer::IdentityLater:
                // The thread outlives this callback and may outlive the recorder, so it holds its
                // own copies of the challenge and the identity and does not touch the recorder.
                std::thread([challenge, id = identity] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    challenge->useCredential(id);
                }).detach();
                break;
            case Answer::Without:
                challenge->continueWithoutCredential();
                break;
            case Answer::Cancel:
                challenge->cancel();
                break;
            case Answer::Nothing:
                break;
        }
    }
};

// Runs the main loop on the calling thread until the condition holds, because the delegate is
// called from that loop and a plain sleep would hold the callbacks back. The condition is tested
// before each slice of at most 20 ms, and false means that the hang limit passed first.
bool runUntil(const std::function<bool()>& condition) {
    auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(20));
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so every test talks to a service process of its
// own. That is why tests can count logged requests from zero and why pages and injected faults do
// not carry over.
class UrlConnectionTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // service.
    void SetUp() override { ASSERT_TRUE(service.isRunning()); }

    // Returns a connection already started on the main loop. The URL and the timeout of the given
    // request are overwritten here, so only its other fields, such as maxBodyLength or
    // safeToRepeat, reach the connection from the caller.
    std::shared_ptr<UrlConnection> connect(const std::string& url, Recorder& recorder,
                                           const std::string& host, bool trustService = true,
                                           UrlRequest request = {},
                                           std::optional<std::string> connectTo = {}) {
        request.url = url;
        request.timeout = std::chrono::seconds(20);
        UrlConnection::Options options;
        // The service's certificate comes from its own test authority. Leaving this file out is
        // how one test gets an untrusted server.
        if (trustService) options.extraCAFile = service.caFile();
        // The URL keeps the public-looking name while the connection goes to this address, which
        // is the local service unless a test puts something else in between.
        options.connectTo = connectTo ? *connectTo : service.connectTo(host);
        options.requireTls13 = host != "pages.stovari.test";
        auto connection = UrlConnection::create(request, &recorder, options);
        connection->scheduleInRunLoop(RunLoop::main());
        connection->start();
        return connection;
    }
    // The client's id becomes the first label of the host name, so "c1" gives
    // c1.tsms.stovari.test. Different clients thus have different hosts, and a connection kept
    // open for one is not reused for another.
    std::string meta(const std::string& clientId) {
        return "https://" + clientId +
               ".tsms.stovari.test/sms/v1/json/external.php?mode=get-device-meta&deviceId=d1";
    }

    testsupport::TestServiceProcess service;
};

}  // namespace

TEST_F(UrlConnectionTest, LoadsAPageFromAServerTrustedThroughTheExtraAuthorities) {
    service.command({{"command", "setPage"}, {"name", "hello"}, {"content", "<p>hello</p>"}});
    Recorder recorder;
    auto connection =
        connect("https://pages.stovari.test/pages/hello", recorder, "pages.stovari.test");
    ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
    // The message is evaluated only when the check fails. Since done() held, not being finished
    // means that error is set, so it can be read there.
    EXPECT_TRUE(recorder.finished) << recorder.error->description;
    EXPECT_EQ(recorder.responses, 1);
    EXPECT_EQ(recorder.status, 200);
    EXPECT_EQ(recorder.body, "<p>hello</p>");
    EXPECT_TRUE(recorder.challengedHosts.empty());
    EXPECT_TRUE(recorder.onLoopThread);
    // Nothing but what the request asked for: no user agent of the library's own.
    auto logged = service.requests();
    // Fatal on purpose, as the next line reads the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_FALSE(logged[0]["hasUserAgent"].get<bool>());
}

TEST_F(UrlConnectionTest, FinishedResponsesThatFitInTheSharedCacheAreStoredThere) {
    auto cache = std::make_shared<platform::UrlCache>(1000);
    platform::UrlCache::setSharedURLCache(cache);
    // A destructor also runs when a failed ASSERT leaves the test early, so the shared cache is
    // taken out again and later tests in this process do not meet it.
    struct Uninstall {
        ~Uninstall() { platform::UrlCache::setSharedURLCache(nullptr); }
    } uninstall;
    const std::string small = "<p>hello</p>";
    // One byte more than the cache's capacity of 1000, so it could not fit even into an empty
    // cache.
    const std::string large(1001, 'x');
    service.command({{"command", "setPage"}, {"name", "small"}, {"content", small}});
    service.command({{"command", "setPage"}, {"name", "large"}, {"content", large}});
    for (const std::string name : {"small", "large"}) {
        Recorder recorder;
        auto connection =
            connect("https://pages.stovari.test/pages/" + name, recorder, "pages.stovari.test");
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        ASSERT_TRUE(recorder.finished) << recorder.error->description;
        auto stored = cache->cachedResponseForRequest(connection->request());
        if (name == "large") {
            EXPECT_FALSE(stored) << "a body larger than the whole cache";
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->response.statusCode, 200);
        EXPECT_EQ(stored->expectedContentLength, static_cast<std::int64_t>(small.size()));
        EXPECT_EQ(stored->data, small);
    }
    // Only bodies are counted: the 12 bytes of the small page are there, and the refused large one
    // has left nothing behind.
    EXPECT_EQ(cache->currentMemoryUsage(), small.size());
}

TEST_F(UrlConnectionTest, ARequestAfterTheServersIdleTimeGoesOutOnAFreshConnection) {
    service.command({{"command", "setPage"}, {"name", "hello"}, {"content", "<p>hello</p>"}});
    // The test service, as many servers do, closes a kept-open connection after 5 idle seconds.
    for (int round = 0; round < 2; ++round) {
        // Slightly more than the 5 idle seconds, so the second round finds the kept connection
        // already closed by the server and must still finish.
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5100));
        Recorder recorder;
        auto connection =
            connect("https://pages.stovari.test/pages/hello", recorder, "pages.stovari.test");
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        EXPECT_TRUE(recorder.finished) << "round " << round << ": " << recorder.error->description;
    }
}

TEST_F(UrlConnectionTest, RequestsOneAfterAnotherShareOneKeptOpenConnection) {
    // A service keeps a connection for many requests; a new handshake for every few of them
    // would cost each small upload more than its request.
    constexpr int kRequests = 12;
    for (int i = 0; i < kRequests; ++i) {
        Recorder recorder;
        // Each round creates and releases its own UrlConnection, so whatever keeps the network
        // connection open has to outlive these objects.
        auto connection =
            connect("https://pages.stovari.test/pages/hello", recorder, "pages.stovari.test");
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        ASSERT_TRUE(recorder.finished) << "request " << i << ": " << recorder.error->description;
    }
    // A new network connection would normally come from another client port, so one distinct port
    // over all 12 requests means that they shared one connection.
    std::set<int> ports;
    for (const auto& logged : service.requests()) ports.insert(logged["clientPort"].get<int>());
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(UrlConnectionTest, OffersTheIdentityTheChallengeIsAnsweredWith) {
    // Two clients, so that the second does not reuse the first one's connection.
    for (auto [answer, client] : {std::pair{Recorder::Answer::Identity, "c1"},
                                  std::pair{Recorder::Answer::IdentityLater, "c2"}}) {
        Recorder recorder;
        recorder.answer = answer;
        recorder.identity = service.issueClient(client);
        auto connection = connect(meta(client), recorder, "tsms.stovari.test");
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        ASSERT_TRUE(recorder.finished) << recorder.error->description;
        EXPECT_EQ(recorder.status, 200);
        EXPECT_NE(recorder.body.find("Device not found"), std::string::npos) << recorder.body;
        // Comparing the whole list also shows that the question was asked just once, and for the
        // client's own host and not the name passed to connectTo.
        EXPECT_EQ(recorder.challengedHosts,
                  std::vector<std::string>{std::string(client) + ".tsms.stovari.test"});
    }
    // The second request starts only after the first is done, so the log order is the order of the
    // loop.
    auto logged = service.requests();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["clientId"], "c1");
    EXPECT_EQ(logged[1]["clientId"], "c2");
}

TEST_F(UrlConnectionTest, ARequestLostWithItsKeptAliveConnectionGoesAgainOnlyWhenSafeToRepeat) {
    // The first request leaves its connection open; the service drops the second unanswered.
    // The fresh connection's certificate is answered later, so its handshake goes on without
    // one, and only a request safe to repeat may go out again with it.
    for (auto [safe, client] : {std::pair{false, "r1"}, std::pair{true, "r2"}}) {
        SCOPED_TRACE(safe ? "safe to repeat" : "not safe to repeat");
        auto identity = service.issueClient(client);
        // Answers at once, so this request completes with the identity and leaves behind the open
        // connection that the second request will pick up.
        Recorder first;
        first.identity = identity;
        auto opening = connect(meta(client), first, "tsms.stovari.test");
        ASSERT_TRUE(runUntil([&] { return first.done(); }));
        ASSERT_TRUE(first.finished) << first.error->description;

        // Injected only after the first request has finished, so that it is the second one that
        // gets dropped.
        service.inject({{"operation", "get-device-meta"}, {"action", "drop"}});
        // Taken just before the second request, so the difference below counts only its attempts.
        size_t before = service.requests().size();
        Recorder second;
        second.answer = Recorder::Answer::IdentityLater;
        second.identity = identity;
        auto connection = connect(meta(client), second, "tsms.stovari.test", true,
                                  UrlRequest{.safeToRepeat = safe});
        ASSERT_TRUE(runUntil([&] { return second.done(); }));
        EXPECT_EQ(second.finished, safe);
        if (!safe) {
            EXPECT_NE(second.error->description.find("is not sent again"), std::string::npos)
                << second.error->description;
        }
        // The dropped request was logged too: one entry when it is not repeated, two when it goes
        // out again on the fresh connection.
        EXPECT_EQ(service.requests().size() - before, safe ? 2u : 1u);
    }
}

TEST_F(UrlConnectionTest, FailuresAreToldApartByKind) {
    testsupport::TestServiceProcess stranger;  // an authority this client does not trust
    ASSERT_TRUE(stranger.isRunning());
    // Each case starts its own connection, because some must change the recorder's answer or
    // identity before the challenge can arrive.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<UrlConnection>(Recorder&)> run;
        UrlConnection::ErrorKind kind;
    };
    Case cases[] = {
        {"no certificate offered",
         [&](Recorder& r) {
             r.answer = Recorder::Answer::Without;
             return connect(meta("c1"), r, "tsms.stovari.test");
         },
         UrlConnection::ErrorKind::ClientCertificateRequired},
        {"certificate of another authority",
         [&](Recorder& r) {
             // The name is the right one, c1, but the issuer is the other service's authority.
             // Only the signature can be the reason for the refusal.
             r.identity = stranger.issueClient("c1");
             return connect(meta("c1"), r, "tsms.stovari.test");
         },
         UrlConnection::ErrorKind::ClientCertificateRejected},
        {"server certificate not trusted",
         [&](Recorder& r) {
             // The last argument leaves the service's authority out of the options, so the
             // handshake fails on the client's side.
             return connect("https://pages.stovari.test/pages/x", r, "pages.stovari.test", false);
         },
         UrlConnection::ErrorKind::ServerCertificateUntrusted},
        {"refused connection",
         [&](Recorder& r) {
             UrlRequest request;
             // Built without connect(), so it is not scheduled in a loop explicitly, and the
             // failure is still expected while runUntil() drives the main loop. The password in
             // the query is there for the check on the error text below.
             request.url = "https://tsms.stovari.test/x?userPass=s3cret-word";
             UrlConnection::Options options;
             // Nothing is expected to listen on port 1 of the local machine, so the connection is
             // refused at once and not left to time out.
             options.connectTo = "127.0.0.1:1";
             auto c = UrlConnection::create(request, &r, options);
             c->start();
             return c;
         },
         UrlConnection::ErrorKind::HostUnreachable},
        {"a name that never resolves",
         [&](Recorder& r) {
             UrlRequest request;
             // The .invalid domain is reserved and never resolves. No connectTo is given, so the
             // name really is looked up.
             request.url = "https://nowhere.invalid/x?userPass=s3cret-word";
             auto c = UrlConnection::create(request, &r, {});
             c->start();
             return c;
         },
         UrlConnection::ErrorKind::HostUnreachable},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto connection = c.run(recorder);
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        ASSERT_TRUE(recorder.error);
        EXPECT_EQ(recorder.error->kind, c.kind) << recorder.error->description;
        // Each of these failures comes before a reply, so the delegate must not have been told of
        // a response.
        EXPECT_EQ(recorder.responses, 0);
        // Two of the cases carry this word in their URL. An error text that quoted the URL with
        // its query would show it here.
        EXPECT_EQ(recorder.error->description.find("s3cret"), std::string::npos);
    }
}

TEST_F(UrlConnectionTest, ARefusalForgedOnTheWayIsNoRefusal) {
    for (auto when : testsupport::ForgingRelay::kEveryPoint) {
        SCOPED_TRACE(testsupport::ForgingRelay::describe(when));
        // The relay stands between client and service, and connect() is given its address below.
        // The URL still names the real host, so certificates are checked as without a relay.
        testsupport::ForgingRelay relay(service.connectTo("tsms.stovari.test"), when);
        ASSERT_TRUE(relay.isRunning());
        Recorder recorder;
        recorder.identity = service.issueClient("c1");
        auto connection =
            connect(meta("c1"), recorder, "tsms.stovari.test", true, {}, relay.address());
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        ASSERT_TRUE(recorder.error);
        // A forged refusal must not pass for the server's verdict on the certificate, so it has to
        // be reported as a network failure and not as ClientCertificateRejected.
        EXPECT_EQ(recorder.error->kind, UrlConnection::ErrorKind::Network)
            << recorder.error->description;
        // Shows that the relay did forge a refusal; otherwise the error could have had another
        // cause and the test would prove nothing.
        EXPECT_EQ(relay.forged(), 1);
    }
}

TEST_F(UrlConnectionTest, RepliesAreBoundInLengthAndTime) {
    service.command(
        {{"command", "setPage"}, {"name", "long"}, {"content", std::string(4096, 'x')}});
    // The reply is held back 3000 ms, which lies between the case's time limit of 500 ms and the
    // 20 s timeout set by connect(). Only the limit on the whole request can therefore end it with
    // TimedOut.
    service.inject({{"operation", "get-device-meta"}, {"action", "delay"}, {"delayMs", 3000}});
    struct Case {
        const char* name;
        std::string url;
        std::string host;
        UrlRequest request;
        UrlConnection::ErrorKind kind;
    } cases[] = {
        {"longer than accepted", "https://pages.stovari.test/pages/long", "pages.stovari.test",
         UrlRequest{.maxBodyLength = 4095}, UrlConnection::ErrorKind::Network},
        // Waiting less than its timeout for data, but longer than the whole may take.
        {"past the time limit", meta("c1"), "tsms.stovari.test",
         UrlRequest{.timeLimit = std::chrono::milliseconds(500)},
         UrlConnection::ErrorKind::TimedOut},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.identity = service.issueClient("c1");
        auto connection = connect(c.url, recorder, c.host, true, c.request);
        ASSERT_TRUE(runUntil([&] { return recorder.done(); }));
        ASSERT_TRUE(recorder.error);
        EXPECT_EQ(recorder.error->kind, c.kind) << recorder.error->description;
        // Nothing of a refused reply is handed over, not even the first 4095 bytes of the long
        // page that would have been within the limit.
        EXPECT_TRUE(recorder.body.empty());
    }
    // Exactly as long as accepted is fine.
    Recorder fits;
    auto connection = connect("https://pages.stovari.test/pages/long", fits, "pages.stovari.test",
                              true, UrlRequest{.maxBodyLength = 4096});
    ASSERT_TRUE(runUntil([&] { return fits.done(); }));
    EXPECT_TRUE(fits.finished);
    EXPECT_EQ(fits.body.size(), 4096u);
}

TEST_F(UrlConnectionTest, NothingIsHeardAfterCancel) {
    // Cancelled while the server takes its time, and while the challenge waits for an answer.
    service.inject({{"operation", "get-device-meta"}, {"action", "delay"}, {"delayMs", 500}});
    Recorder slow;
    slow.identity = service.issueClient("c1");
    auto first = connect(meta("c1"), slow, "tsms.stovari.test");
    // The request has reached the service once it is logged, while its reply is still held back.
    // The loop has to be run inside the condition, or the request would not get out.
    ASSERT_TRUE(testsupport::eventually([&] {
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(5));
        return service.requests().size() == 1;
    }));
    first->cancel();

    Recorder waiting;
    waiting.answer = Recorder::Answer::Nothing;
    auto second = connect(meta("c1"), waiting, "tsms.stovari.test");
    // The recorder has been asked and has kept silent, so the connection is cancelled in the
    // middle of its handshake.
    ASSERT_TRUE(runUntil([&] { return !waiting.challengedHosts.empty(); }));
    second->cancel();

    Recorder cancelling;
    // Here the cancelling is done through the challenge, from inside the delegate's callback, and
    // it must be as silent as cancel() on the connection.
    cancelling.answer = Recorder::Answer::Cancel;
    auto third = connect(meta("c1"), cancelling, "tsms.stovari.test");
    ASSERT_TRUE(runUntil([&] { return !cancelling.challengedHosts.empty(); }));

    // A later connection finishing shows the loop has handled whatever the others had left.
    Recorder last;
    last.identity = slow.identity;
    auto fourth = connect(meta("c1"), last, "tsms.stovari.test");
    ASSERT_TRUE(runUntil([&] { return last.done(); }));
    // Longer than the 500 ms delay of the first reply, so a reply to the cancelled request would
    // have had time to arrive and be noticed.
    RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(600));
    for (Recorder* r : {&slow, &waiting, &cancelling}) {
        EXPECT_EQ(r->responses, 0);
        EXPECT_TRUE(r->body.empty());
        // Neither finished nor failed: cancelling is not reported as an error either.
        EXPECT_FALSE(r->done());
    }
}
