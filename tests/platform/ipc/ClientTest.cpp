/*
 * Exercises the D-Bus client against servers on a private bus that each test gets for itself. A
 * test starts servers under names built from a user and a seed, connects a client that knows the
 * names of seeds 0 to 29, and checks calls, notifications and the loss of a server. Replies come
 * straight back from call(), while notifications, deaths and new names are waited for by running
 * the main loop. One server runs in a forked process so that it can be killed outright.
 */
#include "platform/ipc/Client.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/ipc/BusName.h"
#include "platform/ipc/IpcTesting.h"
#include "platform/ipc/Server.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

namespace {

using platform::Value;
using platform::ipc::Client;
using platform::ipc::Reply;
using platform::ipc::Server;
using testsupport::runMainLoopUntil;

std::string nameOfSeed(unsigned seed, const std::string& user = "tester") {
    return "com.Stovari.client.connection." + user + "." + std::to_string(seed);
}

// The names are in ascending order of seed, which is the order of preference the tests expect from
// the client.
std::vector<std::string> allNames() {
    std::vector<std::string> names;
    for (unsigned seed = 0; seed < 30; ++seed) names.push_back(nameOfSeed(seed));
    return names;
}

Reply answer(std::vector<Value> values) {
    return Reply{std::move(values), std::nullopt};
}

// The two strings after each name are the D-Bus signatures of the arguments and of the result. The
// name is captured by value, so the handler does not depend on the caller's string.
std::vector<Server::Method> agentMethods(const std::string& who) {
    return {
        {"whoAreYou", "", "s", [who](const std::vector<Value>&) { return answer({who}); }},
        // A result and three values filled in for the caller, as a status query gives them.
        {"configuringStatus", "", "tvasa{sv}",
         [](const std::vector<Value>&) {
             // One value for each type in tvasa{sv}: t is the unsigned 9, v the null value, as the
             // list and a{sv} the dictionary.
             return answer({Value(9u), Value(), Value::array({"a", "b"}),
                            Value::dictionary({{"kCodeKey", -1}})});
         }},
        {"login", "ss", "", [](const std::vector<Value>&) { return answer({}); }},
    };
}

// Everything the listener hears, in order, on the test's (main) thread.
struct Heard {
    std::vector<Client::Notification> notifications;
    int deaths = 0;
    std::vector<std::string> appeared;

    // The callbacks hold a pointer to this object, so it must outlive the client that gets them.
    // The tests declare it before the client, so it is destroyed after it.
    Client::Listener listener() {
        return {[this](const Client::Notification& n) { notifications.push_back(n); },
                [this] { ++deaths; },
                [this](const std::string& portName) { appeared.push_back(portName); }};
    }
};

class ClientTest : public testing::Test {
  protected:
    // Gives null when the server cannot be created or the name is not granted, so callers assert
    // on the result before they use it.
    std::unique_ptr<Server> startServer(unsigned seed, const std::string& user = "tester") {
        auto server = Server::create(agentMethods(nameOfSeed(seed, user)), bus_.address());
        if (!server || !server->registerName(nameOfSeed(seed, user))) return nullptr;
        return server;
    }
    std::unique_ptr<Client> makeClient(Heard& heard) {
        return Client::create(allNames(), heard.listener(), bus_.address());
    }

    // As a fixture member it is destroyed after the servers and clients that are local to a test
    // body.
    testsupport::PrivateSessionBus bus_;
};

TEST_F(ClientTest, ConnectsToTheFirstSeedThatHasAnOwner) {
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->connect());
    EXPECT_EQ(client->connectedName(), std::nullopt);

    auto late = startServer(17);
    ASSERT_TRUE(late);
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(client->connectedName(), nameOfSeed(17));

    auto early = startServer(5);
    ASSERT_TRUE(early);
    ASSERT_TRUE(client->connect());
    // Connecting again starts over from the first name, so the client leaves seed 17 for the lower
    // seed 5 although 17 is still served.
    EXPECT_EQ(client->connectedName(), nameOfSeed(5));
    EXPECT_EQ(client->call("whoAreYou", "").values, std::vector<Value>{nameOfSeed(5)});
}

TEST_F(ClientTest, AnOwnerWithoutTheInterfaceIsNoServer) {
    // A program that merely holds the first name; the server behind it is not looked for.
    auto squatter = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    // The bus accepts only the escaped spelling, in which the last part 0 becomes _30.
    squatter->requestName(*platform::ipc::busNameForPortName(nameOfSeed(0)));
    squatter->enterEventLoopAsync();
    auto server = startServer(3);
    ASSERT_TRUE(server);
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(client);
    // Seed 0 has an owner, so the search ends there with a failure and does not go on to seed 3.
    EXPECT_FALSE(client->connect());
    EXPECT_EQ(client->call("whoAreYou", "").error->name, Reply::kDisconnected);
}

TEST_F(ClientTest, CallsAnswerTheResultAndTheFilledInValues) {
    auto server = startServer(2);
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(server && client && client->connect());
    Reply reply = client->call("configuringStatus", "");
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply.values.size(), 4u);
    // identical also compares the kind, so a signed 9 would not pass.
    EXPECT_TRUE(ipctesting::identical(reply.values[0], Value(9u)));
    EXPECT_TRUE(reply.values[1].isNull());
    EXPECT_EQ(reply.values[2], Value::array({"a", "b"}));
    EXPECT_EQ(reply.values[3], Value::dictionary({{"kCodeKey", -1}}));

    // Arguments that do not fit never leave the client.
    EXPECT_EQ(client->call("login", "ss", {"a@b.c"}).error->name, Reply::kInvalidArgs);
    // Each value has to fit its type as well: 7 is no text, and in the next call "x" is no 16-bit
    // number for q.
    EXPECT_EQ(client->call("login", "ss", {"a@b.c", 7}).error->name, Reply::kInvalidArgs);
    EXPECT_EQ(client->call("login", "sq", {"a@b.c", "x"}).error->name, Reply::kInvalidArgs);
    EXPECT_TRUE(client->call("login", "ss", {"a@b.c", "secret"}).ok());

    client->disconnect();
    EXPECT_EQ(client->call("login", "ss", {"a@b.c", "secret"}).error->name, Reply::kDisconnected);
}

TEST_F(ClientTest, ACallThatOutlastsItsTimeLimitFails) {
    // Declared before the server because the handler refers to it and may be waiting on it while
    // the server exists.
    testsupport::Flag release;
    auto server = Server::create({{"wait", "", "",
                                   [&](const std::vector<Value>&) {
                                       release.wait();
                                       return answer({});
                                   }}},
                                 bus_.address());
    ASSERT_TRUE(server && server->registerName(nameOfSeed(0)));
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(client && client->connect());
    Reply reply = client->call("wait", "", {}, std::chrono::milliseconds(100));
    // The handler is let go before the assertion, because a failed ASSERT leaves the test at once
    // and the server would be torn down with a call still blocked.
    release.raise();
    ASSERT_FALSE(reply.ok());
    EXPECT_FALSE(reply.error->name.empty());
}

// Emits a notification-shaped signal from a program that holds none of the names.
void spoof(const std::string& address, const std::string& name) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto object = sdbus::createObject(*connection, std::string(platform::ipc::kObjectPath));
    auto signal = object->createSignal(std::string(platform::ipc::kInterfaceName), name);
    // The body is a text and a dictionary of values, the same two parts a posted notification has,
    // so the client has to judge by the sender.
    signal << std::string("spoofed.notification") << std::map<std::string, sdbus::Variant>{};
    object->emitSignal(signal);
    // Once the bus has answered a later call, it has passed the signal on.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto call = bus->createMethodCall("org.freedesktop.DBus", "GetId");
    (void)call.send(0);
}

TEST_F(ClientTest, HearsTheNotificationsOfItsServersOnly) {
    Heard heard, strangerHeard;
    auto client = makeClient(heard);
    auto stranger = startServer(1, "someone-else");
    auto strangerClient =
        Client::create({nameOfSeed(1, "someone-else")}, strangerHeard.listener(), bus_.address());
    auto server = startServer(8);
    ASSERT_TRUE(client && server && stranger && strangerClient);
    spoof(bus_.address(), "kSpoofed");
    ASSERT_TRUE(stranger->post("kStranger", "other.notification"));
    // The bus hands a signal to all its listeners at once: once the stranger's own client has
    // it, ours has had its chance too.
    ASSERT_TRUE(runMainLoopUntil([&] { return !strangerHeard.notifications.empty(); }));
    // Not connected: announcements still arrive.
    ASSERT_TRUE(server->post("kIDaemonConnectionBecomeAvailableNotification",
                             nameOfSeed(8) + ".notification"));
    // The spoofed and the foreign signal were sent before this one, so had the client accepted
    // them they would show up in the record ahead of it.
    ASSERT_TRUE(runMainLoopUntil([&] { return !heard.notifications.empty(); }));
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(server->post("kIDaemonConnectionSTVEventNotification", "x.notification",
                             Value::dictionary({{"kPaths", Value::array({"/a"})}})));
    ASSERT_TRUE(runMainLoopUntil([&] { return heard.notifications.size() >= 2; }));

    // Exactly two entries means that neither kSpoofed nor kStranger got through.
    ASSERT_EQ(heard.notifications.size(), 2u);
    const auto& available = heard.notifications[0];
    EXPECT_EQ(available.portName, nameOfSeed(8));
    EXPECT_EQ(available.name, "kIDaemonConnectionBecomeAvailableNotification");
    EXPECT_EQ(available.object, nameOfSeed(8) + ".notification");
    EXPECT_TRUE(available.userInfo.empty());
    const auto& event = heard.notifications[1];
    EXPECT_EQ(event.name, "kIDaemonConnectionSTVEventNotification");
    EXPECT_EQ(Value(event.userInfo), Value::dictionary({{"kPaths", Value::array({"/a"})}}));
}

// A server in a process of its own, for a death no code of ours gets to see.
class ServerProcess {
  public:
    ServerProcess(const std::string& address, unsigned seed) {
        // The pipe carries a single byte from the child, '1' once the server holds its name and
        // '0' if it does not, so the constructor returns only when the outcome is known.
        int ready[2];
        if (pipe(ready) != 0) return;
        // Output still buffered at the fork would be copied into the child and could be printed
        // twice.
        std::fflush(nullptr);
        pid_ = fork();
        // The child stays in this block until it is killed; if it left, it would go on to run the
        // parent's tests.
        if (pid_ == 0) {
            close(ready[0]);
            auto server = Server::create(agentMethods("child"), address);
            char started = server && server->registerName(nameOfSeed(seed)) ? '1' : '0';
            if (write(ready[1], &started, 1) != 1) _exit(1);
            while (true) pause();
        }
        // With its own copy of the write end closed, the parent reads end of file if the child
        // dies early; otherwise the read would block forever.
        close(ready[1]);
        char started = '0';
        started_ = pid_ > 0 && read(ready[0], &started, 1) == 1 && started == '1';
        close(ready[0]);
    }
    ~ServerProcess() { kill(); }
    bool started() const { return started_; }
    void kill() {
        // Lets the destructor call this again after a test has done so. It also keeps 0 and -1
        // from the system call, where they mean the whole process group and every process that may
        // be signalled.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Reaps the child, so no zombie is left and the process is gone when this returns.
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
    bool started_ = false;
};

TEST_F(ClientTest, NoticesTheServersDeathAndFindsItsSuccessor) {
    // Forked before the client is made, so the child holds no copy of the client's connection.
    ServerProcess crashing(bus_.address(), 4);
    ASSERT_TRUE(crashing.started());
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(client && client->connect());
    EXPECT_EQ(client->call("whoAreYou", "").values, std::vector<Value>{"child"});

    crashing.kill();
    ASSERT_TRUE(runMainLoopUntil([&] { return heard.deaths == 1; }));
    EXPECT_EQ(client->connectedName(), std::nullopt);
    EXPECT_FALSE(client->call("whoAreYou", "").ok());

    // The successor takes another seed, as a restarted agent does.
    auto successor = startServer(11);
    ASSERT_TRUE(successor);
    ASSERT_TRUE(runMainLoopUntil([&] { return !heard.appeared.empty(); }));
    EXPECT_EQ(heard.appeared.back(), nameOfSeed(11));
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(client->call("whoAreYou", "").values, std::vector<Value>{nameOfSeed(11)});

    // A server that stops on purpose goes the same way.
    successor->stop();
    // The count goes from 1 to 2, one report for each server lost.
    ASSERT_TRUE(runMainLoopUntil([&] { return heard.deaths == 2; }));
    EXPECT_EQ(client->connectedName(), std::nullopt);
}

TEST_F(ClientTest, AServerOfAnotherUserIsRefused) {
    auto server = startServer(4);
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(server && client);
    // The bus says this server runs as this process's user: a client that requires another
    // user takes it for a stranger's program and sends it nothing.
    client->requireOwnerUser(geteuid() + 1);
    EXPECT_FALSE(client->connect());
    EXPECT_EQ(client->call("whoAreYou", "").error->name, Reply::kDisconnected);
    // The same client connects once the required user matches the owner, so an earlier refusal
    // does not stick.
    client->requireOwnerUser(geteuid());
    EXPECT_TRUE(client->connect());
}

TEST_F(ClientTest, TheLossOfTheBusIsTheServersDeath) {
    auto server = startServer(0);
    Heard heard;
    auto client = makeClient(heard);
    ASSERT_TRUE(server && client && client->connect());
    bus_.stop();
    // With the bus gone, no message can announce that the name lost its owner, so the client has
    // to take the broken connection itself as the death.
    ASSERT_TRUE(runMainLoopUntil([&] { return heard.deaths == 1; }));
    EXPECT_EQ(client->call("whoAreYou", "").error->name, Reply::kDisconnected);
    EXPECT_FALSE(client->connect());
}

}  // namespace
