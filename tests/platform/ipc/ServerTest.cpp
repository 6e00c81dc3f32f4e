/*
 * Exercises the D-Bus server on a private bus: who may hold a name, which calls, answers and
 * method tables are accepted, which thread does the work and how stopping behaves. A server has to
 * register its name before a client can reach it. Calls that the client would refuse to send go
 * through rawCall instead. The last test adds a method whose answer is kept back and given later
 * by another thread.
 */
#include "platform/ipc/Server.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/ipc/Client.h"
#include "platform/ipc/IpcTesting.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

namespace {

using platform::Value;
using platform::ipc::Client;
using platform::ipc::Reply;
using platform::ipc::Server;

// The two names differ only in the last part, so they stand for two seeds of the same user.
const std::string kName = "com.Stovari.client.connection.tester.5";
const std::string kOtherName = "com.Stovari.client.connection.tester.6";

Reply answer(std::vector<Value> values) {
    return Reply{std::move(values), std::nullopt};
}

// "add" sums two integers; "answer" gives back what its argument asks for, right or wrong.
std::vector<Server::Method> testMethods() {
    return {
        {"add", "xx", "x",
         [](const std::vector<Value>& arguments) {
             // The arguments are checked against the signature xx before the handler runs, so both
             // are integers here and can be read without a test.
             return answer({*arguments[0].asInteger() + *arguments[1].asInteger()});
         }},
        {"describe", "v", "s",
         [](const std::vector<Value>& arguments) { return answer({arguments[0].description()}); }},
        {"answer", "s", "x",
         [](const std::vector<Value>& arguments) -> Reply {
             const std::string& how = *arguments[0].asText();
             if (how == "right") return answer({7});
             if (how == "two") return answer({7, 8});
             if (how == "none") return answer({});
             if (how == "text") return answer({"7"});
             // The largest unsigned 64-bit number does not fit x, which is a signed 64-bit
             // integer.
             if (how == "too big") return answer({std::numeric_limits<std::uint64_t>::max()});
             if (how == "own error") return Reply::failure("com.Stovari.Error.Busy", "Try later.");
             // An error name on D-Bus consists of parts joined by dots and has no spaces, so this
             // one cannot be sent as it is.
             if (how == "bad error") return Reply::failure("no error name", "x");
             // Reached with any other text, such as "throw". The caller is expected to get a
             // failure, and the server to go on serving.
             throw std::runtime_error("unexpected");
         }},
    };
}

class ServerTest : public testing::Test {
  protected:
    // The result is null when the method table is refused, which RefusesMethodsItCannotServe
    // relies on.
    std::unique_ptr<Server> makeServer(std::vector<Server::Method> methods = testMethods()) {
        return Server::create(std::move(methods), bus_.address());
    }
    std::string rawCall(const std::string& method,
                        const std::function<void(sdbus::MethodCall&)>& arguments) {
        return ipctesting::rawCall(bus_.address(), kName, method, arguments);
    }

    testsupport::PrivateSessionBus bus_;
};

TEST_F(ServerTest, AnotherServerOfTheUserFindsTheNameTakenAndCannotTakeIt) {
    auto first = makeServer();
    auto second = makeServer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->hasOwner(kName), false);
    EXPECT_EQ(first->hasOwner(std::vector<std::string>{kOtherName, kName}), false);
    ASSERT_TRUE(first->registerName(kName));
    EXPECT_EQ(first->registeredName(), kName);

    EXPECT_EQ(second->hasOwner(kName), true);
    // The list form tells whether at least one of the names is taken: the other name is free, but
    // kName is held.
    EXPECT_EQ(second->hasOwner(std::vector<std::string>{kOtherName, kName}), true);
    EXPECT_EQ(second->hasOwner(std::vector<std::string>{kOtherName}), false);
    EXPECT_FALSE(second->registerName(kName));
    EXPECT_EQ(second->registeredName(), "");
    // One name per server.
    EXPECT_FALSE(first->registerName(kOtherName));
    // The refused request must not have taken the name on the bus either.
    EXPECT_EQ(first->hasOwner(kOtherName), false);
}

TEST_F(ServerTest, StoppingReleasesTheNameForTheNextServer) {
    auto first = makeServer();
    ASSERT_TRUE(first && first->registerName(kName));
    first->stop();
    EXPECT_FALSE(first->post("kSomething", "object"));

    auto next = makeServer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->hasOwner(kName), false);
    EXPECT_TRUE(next->registerName(kName));
    // An empty error name means success, so the new server is really serving under the name it
    // took over.
    EXPECT_EQ(rawCall("add", [](sdbus::MethodCall& call) { call << int64_t{1} << int64_t{2}; }),
              "");
}

TEST_F(ServerTest, CallsOfTheWrongKindGetAnErrorAndServingGoesOn) {
    auto server = makeServer();
    ASSERT_TRUE(server && server->registerName(kName));
    struct WrongCall {
        const char* what;
        const char* method;
        std::function<void(sdbus::MethodCall&)> arguments;
        const char* error;
    };
    const WrongCall calls[] = {
        {"text for an integer", "add",
         [](sdbus::MethodCall& call) { call << std::string("1") << int64_t{2}; },
         Reply::kInvalidArgs},
        {"one argument short", "add", [](sdbus::MethodCall& call) { call << int64_t{1}; },
         Reply::kInvalidArgs},
        {"a structure no value has", "describe",
         [](sdbus::MethodCall& call) {
             // The variant satisfies the signature v, so the error has to come from reading its
             // content, a pair of integers that no Value can hold.
             call << sdbus::Variant(sdbus::Struct<int32_t, int32_t>(1, 2));
         },
         Reply::kInvalidArgs},
        {"a date without its tag", "describe",
         [](sdbus::MethodCall& call) {
             call << sdbus::Variant(sdbus::Struct<std::string, double>("day", 1.0));
         },
         Reply::kInvalidArgs},
        {"integer keys", "describe",
         [](sdbus::MethodCall& call) {
             // Dictionaries are keyed by text here, so integer keys are refused although D-Bus
             // itself allows them.
             call << sdbus::Variant(std::map<int32_t, sdbus::Variant>{{1, sdbus::Variant(1)}});
         },
         Reply::kInvalidArgs},
        {"no such method", "subtract", [](sdbus::MethodCall&) {},
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(rawCall(call.method, call.arguments), call.error) << call.what;
        // A correct call follows each wrong one, so if an error stopped the server, the message
        // names the case that caused it.
        EXPECT_EQ(rawCall("add", [](sdbus::MethodCall& c) { c << int64_t{1} << int64_t{2}; }), "")
            << "after " << call.what;
    }
}

TEST_F(ServerTest, AnAnswerThatBreaksTheMethodsPromiseBecomesAFailure) {
    auto server = makeServer();
    ASSERT_TRUE(server && server->registerName(kName));
    auto client = Client::create({kName}, {}, bus_.address());
    ASSERT_TRUE(client && client->connect());
    const std::pair<const char*, const char*> cases[] = {
        {"two", Reply::kFailed},
        {"none", Reply::kFailed},
        {"text", Reply::kFailed},
        {"too big", Reply::kFailed},
        {"throw", Reply::kFailed},
        {"bad error", Reply::kFailed},
        {"own error", "com.Stovari.Error.Busy"},
    };
    for (const auto& [how, error] : cases) {
        Reply reply = client->call("answer", "s", {how});
        ASSERT_FALSE(reply.ok()) << how;
        EXPECT_EQ(reply.error->name, error) << how;
        // A right answer on the same connection after each failure shows that neither side was
        // left unable to go on.
        Reply right = client->call("answer", "s", {"right"});
        ASSERT_TRUE(right.ok()) << "after " << how;
        EXPECT_EQ(right.values, std::vector<Value>{7});
    }
    EXPECT_EQ(client->call("answer", "s", {"own error"}).error->message, "Try later.");
}

TEST_F(ServerTest, RefusesMethodsItCannotServe) {
    auto echo = [](const std::vector<Value>& arguments) { return answer(arguments); };
    // The faults in order: a hyphen in the name, a leading digit, a file descriptor type, a
    // structure type, an unclosed dictionary, one name used twice, and no handler.
    const std::vector<Server::Method> malformed[] = {
        {{"not-a-member", "s", "s", echo}}, {{"7up", "s", "s", echo}},
        {{"handle", "h", "", echo}},        {{"point", "(ii)", "", echo}},
        {{"broken", "a{s", "", echo}},      {{"twice", "s", "s", echo}, {"twice", "x", "x", echo}},
        {{"nobody", "", "", nullptr}},
    };
    for (const auto& methods : malformed) {
        EXPECT_FALSE(makeServer(methods)) << methods[0].name;
    }
    // Arrays, dictionaries and variants may be combined and nested, as in a{sas}, a dictionary of
    // string lists.
    EXPECT_TRUE(makeServer({{"fine", "sa{sv}avt", "vaxa{sas}", echo}}));
}

TEST_F(ServerTest, PostRefusesWhatTheBusCannotCarry) {
    auto server = makeServer();
    ASSERT_TRUE(server && server->registerName(kName));
    EXPECT_TRUE(server->post("kIDaemonConnectionBecomeAvailableNotification", "x.notification"));
    EXPECT_TRUE(server->post("kChanged", "x", Value::dictionary({{"a", 1}})));
    // A signal name follows the D-Bus rule for members, which allows no hyphen and no empty name.
    EXPECT_FALSE(server->post("k-Changed", "x"));
    EXPECT_FALSE(server->post("", "x"));
    // D-Bus strings are UTF-8, in which the byte FF cannot occur.
    EXPECT_FALSE(server->post("kChanged", "\xFF"));
    // The extra data must be a dictionary. Text inside it is checked too: in the next line C3
    // begins a sequence that has no end.
    EXPECT_FALSE(server->post("kChanged", "x", Value::array({1})));
    EXPECT_FALSE(server->post("kChanged", "x", Value::dictionary({{"a", "\xC3"}})));
}

TEST_F(ServerTest, ServesOneCallAtATimeOnItsOwnThread) {
    // These are declared before the server because its handler writes to them from another thread,
    // so they must outlive it.
    std::atomic<int> running{0}, mostAtOnce{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto server = makeServer({{"work", "", "", [&](const std::vector<Value>&) {
                                   // The value includes this call, so anything above 1 means that
                                   // two handlers overlapped.
                                   int now = ++running;
                                   mostAtOnce = std::max(mostAtOnce.load(), now);
                                   {
                                       std::lock_guard lock(mutex);
                                       threads.insert(std::this_thread::get_id());
                                   }
                                   // Holding the handler for 20 ms gives calls from the other
                                   // clients time to arrive and overlap, if the server allowed it.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   --running;
                                   return answer({});
                               }}});
    ASSERT_TRUE(server && server->registerName(kName));
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            auto client = Client::create({kName}, {}, bus_.address());
            if (!client || !client->connect()) return;
            // Each successful call adds 1, so 4 threads with 3 calls each give 12. A client that
            // cannot connect adds nothing and shows in the total.
            for (int k = 0; k < 3; ++k) succeeded += client->call("work", "").ok();
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(succeeded, 12);
    EXPECT_EQ(mostAtOnce, 1);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(ServerTest, StoppedFromItsOwnHandlerItAnswersFirst) {
    // The handler needs the server it is part of, so the pointer is filled in after creation. The
    // client is made only after that, so the handler does not run while it is null.
    Server* self = nullptr;
    auto server = makeServer({{"quit", "", "s", [&](const std::vector<Value>&) {
                                   // The handler runs on the server's own thread, so stop() cannot
                                   // wait here for that thread to end, and the answer still has to
                                   // go out afterwards.
                                   self->stop();
                                   return answer({"bye"});
                               }}});
    ASSERT_TRUE(server && server->registerName(kName));
    self = server.get();
    auto client = Client::create({kName}, {}, bus_.address());
    ASSERT_TRUE(client && client->connect());
    Reply reply = client->call("quit", "");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.values, std::vector<Value>{"bye"});
    auto watcher = makeServer();
    // The name may be released shortly after the answer has arrived, so its owner is polled for.
    EXPECT_TRUE(testsupport::eventually([&] { return watcher->hasOwner(kName) == false; }));
}

}  // namespace

namespace {

// A method answered later, from another thread, once released.
struct LaterMethod {
    // Guards waiting, which the server's thread fills and the worker thread reads.
    std::mutex mutex;
    std::vector<Server::Respond> waiting;
    testsupport::Flag asked;

    // The handler keeps a pointer to this object, so the object must outlive the server that gets
    // the method.
    Server::Method method() {
        Server::Method later{"later", "x", "x", {}};
        later.deferredHandler = [this](const std::vector<Value>& arguments,
                                       Server::Respond respond) {
            std::lock_guard lock(mutex);
            const auto n = *arguments[0].asInteger();
            // Stores a wrapper that ignores the reply it is given and answers with ten times the
            // argument, so the worker need not know the call: 4 becomes 40 whatever it passes.
            waiting.push_back(
                [n, respond = std::move(respond)](Reply) { respond(answer({n * 10})); });
            asked.raise();
        };
        return later;
    }
};

}  // namespace

// The server's thread goes on serving while a deferred answer waits for another thread's work;
// the answer goes out when it is given, from that thread.
TEST_F(ServerTest, ADeferredAnswerLeavesTheServerServingAndGoesOutWhenGiven) {
    LaterMethod later;
    auto methods = testMethods();
    methods.push_back(later.method());
    auto server = makeServer(std::move(methods));
    ASSERT_TRUE(server && server->registerName(kName));

    std::optional<Reply> deferred;
    // The call blocks until its answer comes, so it needs a thread of its own.
    std::thread waiter([&] {
        auto client = Client::create({kName}, {}, bus_.address());
        if (client && client->connect())
            deferred = client->call("later", "x", {Value(std::int64_t{4})});
    });
    // The deferred call must have reached the server first; otherwise the sum below would not show
    // that the server still serves while an answer is pending.
    ASSERT_TRUE(later.asked.wait());
    auto client = Client::create({kName}, {}, bus_.address());
    ASSERT_TRUE(client && client->connect());
    Reply sum = client->call("add", "xx", {Value(std::int64_t{2}), Value(std::int64_t{3})});
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.values, std::vector<Value>{Value(std::int64_t{5})});

    std::thread worker([&] {
        std::lock_guard lock(later.mutex);
        for (auto& respond : later.waiting) respond({});
    });
    worker.join();
    // The waiter writes deferred, so it has to be joined before the result is read.
    waiter.join();
    ASSERT_TRUE(deferred && deferred->ok());
    EXPECT_EQ(deferred->values, std::vector<Value>{Value(std::int64_t{40})});

    // A method must have exactly one of the two handlers.
    Server::Method both = later.method();
    // method() has set the deferred handler, so adding this one gives the method both.
    both.handler = [](const std::vector<Value>&) { return answer({1}); };
    EXPECT_FALSE(Server::create({both}, bus_.address()));
    EXPECT_FALSE(Server::create({{"neither", "", "", {}}}, bus_.address()));
}
