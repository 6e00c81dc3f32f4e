// Whom the root daemon serves: every person who can log in, from the system's first ordinary
// user id (UID_MIN of the login definitions) upward but the overflow id, whether the password
// database lists him or only knows him when asked; and whoever it does not serve is told why
// in plain words.
#include "RootDaemonFixture.h"

namespace {

using namespace root_daemon_test;
using platform::Value;

class WhoIsServedTest : public RootDaemonTest {
  protected:
    const Value keep_ = Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", true}});
    const Value loggedIn_ = Value::dictionary({{"LoggedIn", "Yes"}});

    // The daemon answered the user's folder request (refused, as /srv/x is no volume of his).
    void expectAnswered(uid_t user) {
        std::string answer = requestFolder("/srv/x/.stovari", user);
        EXPECT_EQ(answer.rfind("The folder /srv/x/.stovari is not created", 0), 0u)
            << "uid " << user << ": " << answer;
    }
    void expectAgentStarted(uid_t user) {
        std::string start = "start --no-block stovari-agent@" + std::to_string(user) + ".service";
        EXPECT_TRUE(waitUntil([&] {
            return occurrences(readFile(tmp() + "/systemctl.log"), start) > 0;
        })) << "uid "
            << user << "\n"
            << readFile(tmp() + "/systemctl.log") << readFile(tmp() + "/daemon.log");
    }
};

// A person at the top of useradd's range, one that systemd-homed makes, one of a directory
// service, and one that the password database knows but does not list: each gets his socket
// (the settings window's folder request is answered) and his agent.
TEST_F(WhoIsServedTest, EveryPersonIsServedWhereverHisIdLies) {
    const std::vector<User> people = {
        {"last", 59999}, {"homed", 60500}, {"directory", 1500000}, {"unlisted", 5010}};
    for (const auto& person : people) addUser(person, loggedIn_, keep_, person.name != "unlisted");
    // One the password database does not list, in a session here: his socket is there before
    // he asks, and his session runs his agent.
    addUser({"insession", 5011}, loggedIn_, keep_, false);
    addSession("insession");
    startDaemon();
    std::string folder = readFile(StVDaemonIPCConnector::portFilePath());
    EXPECT_TRUE(
        waitUntil([&] { return fs::exists(LocalRequestServer::socketPath(folder, 5011)); }));
    for (const auto& person : people) {
        SCOPED_TRACE(person.name);
        expectAnswered(person.uid);
        expectAgentStarted(person.uid);
    }
    expectAnswered(5011);
    EXPECT_EQ(
        occurrences(readFile(tmp() + "/systemctl.log"), "start --no-block stovari-agent@5011"), 0u);
}

// Ids that are nobody's to serve: a system account's below UID_MIN, the overflow id. Their
// programs say why the daemon has no socket for them, and the daemon logs it once.
TEST_F(WhoIsServedTest, WhoeverIsNotServedIsToldWhyAndTheDaemonLogsItOnce) {
    struct Case {
        User user;
        std::string why;
    };
    const std::vector<Case> cases = {
        {{"service", 999},
         "the id lies below 1000, where ordinary users begin (UID_MIN in /etc/login.defs), so "
         "it is a system account's"},
        {{"nobody", 65534},
         "the id is the overflow id, which stands for any user the kernel cannot name"},
    };
    for (const auto& c : cases) addUser(c.user, loggedIn_, keep_);
    startDaemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.name);
        std::string told = "The root daemon has no socket for you (user id " +
                           std::to_string(c.user.uid) + "): " + c.why + ".";
        EXPECT_EQ(requestFolder("/srv/x/.stovari", c.user.uid), told);
        EXPECT_EQ(requestUpdate(c.user.uid), told);
        std::string logged =
            "No socket for uid " + std::to_string(c.user.uid) + ", who asked for one: " + c.why;
        EXPECT_TRUE(waitUntil([&] {
            return occurrences(readFile(tmp() + "/daemon.log"), logged) > 0;
        })) << readFile(tmp() + "/daemon.log");
        EXPECT_EQ(occurrences(readFile(tmp() + "/daemon.log"), logged), 1u);
    }
    EXPECT_EQ(occurrences(readFile(tmp() + "/systemctl.log"), "start "), 0u);
}

// Where the login definitions let ordinary users begin lower, a person at 999 is served.
TEST_F(WhoIsServedTest, OrdinaryUsersBeginWhereTheLoginDefinitionsSay) {
    writeFile(platform::paths::root() + "/etc/login.defs",
              "# ids\nUID_MIN\t\t 500\nUID_MAX 60000\n");
    addUser({"early", 999}, loggedIn_, keep_);
    addUser({"service", 400}, loggedIn_, keep_);
    startDaemon();
    expectAnswered(999);
    expectAgentStarted(999);
    EXPECT_EQ(
        requestFolder("/srv/x/.stovari", 400)
            .rfind("The root daemon has no socket for you (user id 400): the id lies below 500", 0),
        0u);
}

// A name of digits alone would stand for a user id in the agent's unit: the unit is started
// by its person's id, so it runs as him and nobody else.
TEST_F(WhoIsServedTest, AnAllDigitNameStartsTheAgentOfItsOwnerOnly) {
    addUser({"1500", 5008}, loggedIn_, keep_);
    addUser({"carl", 1500}, Value::dictionary({}), keep_);
    startDaemon();
    expectAgentStarted(5008);
    EXPECT_EQ(occurrences(readFile(tmp() + "/systemctl.log"), "stovari-agent@1500."), 0u)
        << readFile(tmp() + "/systemctl.log");
}

// An agent an earlier release started under the person's name would run beside the one started
// under his id: the daemon stops those units as it starts, and only those.
TEST_F(WhoIsServedTest, AgentsStartedUnderANameByAnEarlierReleaseAreStopped) {
    addUser({"alice", 5001}, loggedIn_, keep_);
    startDaemon();
    expectAgentStarted(5001);
    const std::string calls = readFile(tmp() + "/systemctl.log");
    EXPECT_EQ(occurrences(calls, "stop --no-block stovari-agent@*[!0-9]*.service"), 1u) << calls;
    EXPECT_EQ(occurrences(calls, "stop --no-block stovari-agent@5001"), 0u) << calls;
}

}  // namespace
