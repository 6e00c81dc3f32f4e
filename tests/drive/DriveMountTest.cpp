// The drive mounted for real (stovari-drive-mount) against the local test service, used with
// the ordinary tools. Skipped where FUSE mounts cannot be made (no /dev/fuse, no permission).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestEnvironment.h"
#include "integration/ServiceFixture.h"
#include "support/MountedDrive.h"

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

Outcome run(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        setenv("LC_ALL", "C", 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        outcome.output.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!outcome.output.empty() && outcome.output.back() == '\n') outcome.output.pop_back();
    return outcome;
}

class DriveMountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", "drive-1"},
                         {"name", "(s:) drive"},
                         {"type", "WINDOWS_SYSTEM"}});
        for (const char* id : {"dev-a", "dev-b"})
            service.command({{"command", "addDevice"},
                             {"clientId", "c1"},
                             {"deviceId", id},
                             {"name", "Laptop"},
                             {"type", "WINDOWS_SYSTEM"}});
        drive = std::make_unique<testsupport::MountedDrive>(service, folder.path());
        if (!drive->mounted()) GTEST_SKIP() << drive->why();
        mountPoint = drive->mountPoint();
    }
    void TearDown() override {
        if (!drive || !drive->mounted()) return;
        EXPECT_EQ(drive->stop(), 0);
        EXPECT_FALSE(drive->leftMounted());
    }
    std::string at(const std::string& path) { return drive->at(path); }

    testsupport::TestServiceProcess service;
    testing_support::TemporaryFolder folder;
    std::unique_ptr<testsupport::MountedDrive> drive;
    std::string mountPoint;
};

TEST_F(DriveMountTest, TheToolsWorkOnTheDrive) {
    EXPECT_EQ(run({"ls", mountPoint}).output, "Devices");
    EXPECT_EQ(run({"ls", at("/Devices")}).output, "Laptop\nLaptop (1)");

    // A 3 MiB file goes up in one sparse transaction of chunks no larger than 512 KiB.
    std::string source = folder / "source.bin";
    {
        std::ofstream file(source, std::ios::binary);
        std::uint32_t state = 11;
        for (int i = 0; i < 3 * 1024 * 1024; ++i) {
            state = state * 1664525u + 1013904223u;
            file.put(static_cast<char>(state >> 24));
        }
    }
    ASSERT_EQ(run({"cp", source, at("/copy.bin")}).status, 0);
    EXPECT_EQ(run({"cmp", source, at("/copy.bin")}).status, 0);
    int commits = 0;
    for (const auto& request : service.requests()) {
        std::string operation = request.value("operation", "");
        if (operation == "commitTransaction") ++commits;
        if (operation == "writeTransaction") {
            EXPECT_LE(request.value("bodyBytes", 0u), 524288u * 4 / 3 + 4096);
        }
    }
    EXPECT_EQ(commits, 1);

    ASSERT_EQ(run({"mkdir", at("/docs")}).status, 0);
    ASSERT_EQ(run({"mv", at("/copy.bin"), at("/docs/moved.bin")}).status, 0);
    EXPECT_EQ(run({"cmp", source, at("/docs/moved.bin")}).status, 0);
    Outcome notEmpty = run({"rmdir", at("/docs")});
    EXPECT_NE(notEmpty.output.find("Directory not empty"), std::string::npos) << notEmpty.output;
    Outcome devices = run({"rmdir", at("/Devices")});
    EXPECT_NE(devices.output.find("Operation not permitted"), std::string::npos) << devices.output;
    Outcome readOnly = run({"touch", at("/Devices/Laptop/new")});
    EXPECT_NE(readOnly.output.find("Read-only file system"), std::string::npos) << readOnly.output;
    ASSERT_EQ(run({"rm", at("/docs/moved.bin")}).status, 0);
    ASSERT_EQ(run({"rmdir", at("/docs")}).status, 0);
    EXPECT_EQ(run({"ls", mountPoint}).output, "Devices");

    Outcome stats = run({"stat", "-f", "-c", "%S %b %l", mountPoint});
    EXPECT_EQ(stats.output, "4096 1000000 255");
}

}  // namespace
