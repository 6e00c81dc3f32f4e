// The tray program as built: one per user; a second start hands its link to the first and ends;
// SIGTERM ends it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

// As root the message window's web engine cannot keep its sandbox, and the tray does not turn it
// off by itself: it says why in one line, on the terminal and in the log, and ends with the
// status its unit does not start it again for.
TEST(TrayProgramTest, AsRootItSaysWhyItDoesNotRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    traytesting::TrayRig rig;
    rig.environment.set("DBUS_SESSION_BUS_ADDRESS", rig.bus.address());
    rig.environment.set("QT_QPA_PLATFORM", "offscreen");
    rig.environment.unset("QTWEBENGINE_DISABLE_SANDBOX");
    rig.environment.unset("QTWEBENGINE_CHROMIUM_FLAGS");
    testing_support::TemporaryFolder output;
    const std::string terminal = output / "terminal";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        dup2(fd, STDOUT_FILENO);
        std::string program = std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/Stovari-Menu";
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto contentsOf = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(endedWith(pid), 78);
    const std::string said = contentsOf(terminal);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("does not run as root"), std::string::npos) << said;

    std::string logged;
    for (const auto& entry :
         std::filesystem::directory_iterator(rig.folder / "root/var/log/stovari"))
        logged += contentsOf(entry.path());
    EXPECT_NE(logged.find("[ERROR] Stovari-Menu does not run as root"), std::string::npos)
        << logged;
}

}  // namespace
