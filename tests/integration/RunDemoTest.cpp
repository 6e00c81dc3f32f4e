#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "AgentProcess.h"
#include "TestEnvironment.h"
#include "connector/DaemonConnectionName.h"
#include "platform/SystemPaths.h"
#include "platform/ipc/Server.h"
#include "support/PrivateSessionBus.h"

namespace {

using ::testing::HasSubstr;

struct BusSituation {
    const char* name;
    bool sessionBus;         // the demo is given a session bus
    bool agentOnSessionBus;  // an agent of the user serves on it already
    const char* busLine;     // what the demo says of the bus it uses
    bool backup;             // the demo backs up its volume too (once is enough)
};

void PrintTo(const BusSituation& situation, std::ostream* out) {
    *out << situation.name;
}

class RunDemo : public testing::TestWithParam<BusSituation> {
  protected:
    // The README's first command without the build and without following the log.
    int runDemo(std::string& output, bool backup) {
        const char* source = std::getenv("STOVARI_SOURCE_DIR");
        if (source == nullptr) {
            ADD_FAILURE() << "STOVARI_SOURCE_DIR is set by ctest";
            return -1;
        }
        std::string command = "TMPDIR='" + sandbox_.path() +
                              "' STOVARI_BUILD=no STOVARI_FOLLOW_LOG=no STOVARI_DEMO_BACKUP=" +
                              (backup ? "yes" : "no") + " '" + source +
                              "/scripts/run' </dev/null 2>&1";
        FILE* run = popen(command.c_str(), "r");
        if (run == nullptr) return -1;
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, run)) output.append(buffer, n);
        return pclose(run);
    }

    static std::string lineAfter(const std::string& output, const std::string& start) {
        auto at = output.find(start);
        if (at == std::string::npos) return "";
        at += start.size();
        return output.substr(at, output.find('\n', at) - at);
    }

    testing_support::TemporaryFolder sandbox_;
};

// The demo installs the built tree, starts the test service and the agent, logs in through the
// agent's D-Bus interface with busctl and prints what the agent reports; it never talks to an
// agent that was there before it, and stops the bus it started.
TEST_P(RunDemo, LogsInOverTheBusAndPrintsWhatTheAgentReports) {
    const BusSituation& situation = GetParam();
    testsupport::PrivateSessionBus bus;
    testing_support::ScopedEnvironment environment;
    if (situation.sessionBus)
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    else
        environment.unset("DBUS_SESSION_BUS_ADDRESS");
    std::unique_ptr<platform::ipc::Server> otherAgent;
    if (situation.agentOnSessionBus) {
        otherAgent = platform::ipc::Server::create({}, bus.address());
        ASSERT_TRUE(otherAgent);
        ASSERT_TRUE(otherAgent->registerName(
            *daemonConnectionNameAndSeed(platform::paths::currentUserName(), 3)));
    }

    std::string output;
    int status = runDemo(output, situation.backup);

    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_THAT(output, HasSubstr(situation.busLine)) << output;
    EXPECT_THAT(output, HasSubstr("Connection status: 2 (logged in)")) << output;
    EXPECT_THAT(output, HasSubstr("  Email: user@stovari.test\n")) << output;
    EXPECT_THAT(output, HasSubstr("run: agent stopped")) << output;
    // Where the demo could mount its volume, the service follows its files.
    if (output.find("run: demo volume mounted at ") != std::string::npos) {
        EXPECT_THAT(output, HasSubstr("run: the service holds every file")) << output;
        EXPECT_THAT(output, HasSubstr("Remaining 0")) << output;
        EXPECT_THAT(output, HasSubstr("sent as a delta")) << output;
        EXPECT_THAT(output, HasSubstr("run: deleted notes.txt: the service followed")) << output;
    }
    // Logged in, the virtual drive mounts and lists the service's files.
    if (access("/dev/fuse", R_OK | W_OK) == 0) {
        EXPECT_THAT(output, HasSubstr(" Welcome.txt\n")) << output;
    }

    std::string ownBus = lineAfter(output, "run: started a private session bus ");
    if (!ownBus.empty()) {
        EXPECT_TRUE(testing_support::eventually([&] {
            return platform::ipc::Server::create({}, ownBus) == nullptr;
        })) << "the demo's bus "
            << ownBus << " still answers";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buses, RunDemo,
    testing::Values(
        BusSituation{"SessionBus", true, false, "run: using the session bus ", true},
        BusSituation{"AgentOnSessionBus", true, true,
                     "is on the session bus already; the demo uses a bus of its own", false},
        BusSituation{"NoSessionBus", false, false, "run: started a private session bus ", false}),
    [](const testing::TestParamInfo<BusSituation>& situation) { return situation.param.name; });

}  // namespace
