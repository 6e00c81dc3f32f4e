// The settings program as built: it starts without a screen of its own, logs to the user's log
// folder, and ends cleanly.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "TestEnvironment.h"
#include "common/UTCLogger.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

namespace {

size_t connectionsOn(const std::string& address) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    return names.size();
}

// It logs where the user's other programs log, so that the support archive holds its lines.
TEST(SettingsProgramTest, StartsLogsToTheUsersLogFolderAndEndsCleanlyOnSIGTERM) {
    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing_support::TemporaryFolder home;
    testing_support::ScopedEnvironment environment;
    environment.set("HOME", home.path());
    environment.set("XDG_STATE_HOME", home / "state");
    environment.set("STOVARI_ROOT", home / "root");  // root's programs log there
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    environment.set("QT_QPA_PLATFORM", "offscreen");
    const char* build = std::getenv("STOVARI_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string program = std::string(build) + "/src/stovari-settings";

    size_t before = connectionsOn(bus.address());
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // It looks for the agent once it is ready to hear signals.
    bool ready = testsupport::eventually([&] {
        int status = 0;
        return connectionsOn(bus.address()) > before || waitpid(pid, &status, WNOHANG) == pid;
    });
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto log = getStovariLogPath();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->rfind(home.path(), 0), 0u) << *log;
    std::ifstream file(*log);
    std::string lines((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find("stovari-setting"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Log was created"), std::string::npos) << lines;
}

}  // namespace
