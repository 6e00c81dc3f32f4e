// The tray program as built: one per user; a second start hands its link to the first and ends;
// SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "TestEnvironment.h"
#include "TrayTesting.h"
#include "tray/UrlHandoff.h"

namespace {

pid_t startTray(const std::vector<std::string>& arguments) {
    const char* build = std::getenv("STOVARI_BUILD_DIR");
    std::string program = std::string(build ? build : ".") + "/src/Stovari-Menu";
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{program.data()};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The program's exit status; -1 when it did not end by itself within the wait.
int endedWith(pid_t pid) {
    int status = 0;
    bool ended = testsupport::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TrayProgramTest, ASecondStartHandsItsLinkOverAndEnds) {
    traytesting::TrayRig rig;
    rig.environment.set("DBUS_SESSION_BUS_ADDRESS", rig.bus.address());
    rig.environment.set("QT_QPA_PLATFORM", "offscreen");
    rig.environment.set("QTWEBENGINE_DISABLE_SANDBOX", "1");
    traytesting::application();
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());

    pid_t first = startTray({});
    ASSERT_TRUE(testsupport::eventually(
        [&] { return bus.interface()->isServiceRegistered(UrlHandoff::kBusName).value(); }));
    EXPECT_EQ(endedWith(startTray({})), 0);
    EXPECT_EQ(endedWith(startTray({"stovari://show-status"})), 0);
    EXPECT_TRUE(UrlHandoff::handOver("stovari://show-status"));

    kill(first, SIGTERM);
    EXPECT_EQ(endedWith(first), 0);
    EXPECT_FALSE(UrlHandoff::handOver("stovari://show-status"));
}

}  // namespace
