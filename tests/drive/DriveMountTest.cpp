// The drive mounted for real (stovari-drive-mount) against the local test service, used with
// the ordinary tools. Skipped where FUSE mounts cannot be made (no /dev/fuse, no permission).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "TestEnvironment.h"
#include "agent/client/Base64.h"
#include "drive/FSFile.h"
#include "integration/ServiceFixture.h"
#include "support/MountedDrive.h"
#include "support/Waiting.h"

namespace {

std::string randomBytes(std::size_t size, std::uint32_t state) {
    std::string data(size, '\0');
    for (char& c : data) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return data;
}

// Every thread of the process has stopped (a stop signal takes effect thread by thread).
bool isStopped(pid_t pid) {
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task"), end;
    for (; tasks != end; ++tasks) {
        std::ifstream stat(tasks->path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T')
            return false;
    }
    return true;
}

void writeLocal(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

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
    void put(const std::string& path, const std::string& data) {
        service.command(
            {{"command", "putFile"},
             {"clientId", "c1"},
             {"deviceId", "drive-1"},
             {"path", path},
             {"data", Base64::base64Encoding(Base64::Bytes(data.begin(), data.end()))}});
    }
    // The file as the service holds it: "exists", "data" (decoded) and "modifyTime".
    nlohmann::json stored(const std::string& path) {
        auto reply = service.command(
            {{"command", "file"}, {"clientId", "c1"}, {"deviceId", "drive-1"}, {"path", path}});
        if (reply.value("exists", false)) {
            auto bytes = Base64::dataWithBase64EncodedString(reply.value("data", ""));
            reply["data"] = bytes ? std::string(bytes->begin(), bytes->end()) : "(bad)";
        }
        return reply;
    }
    std::string storedData(const std::string& path) {
        auto file = stored(path);
        return file.value("exists", false) ? file.value("data", "") : "(none)";
    }
    // The operations the service received that name the path, one a line, for a failure's
    // message.
    std::string requestsAbout(const std::string& path) {
        std::string said;
        for (const auto& request : service.requests()) {
            std::string body = request.value("body", "");
            if (body.find(">" + path + "<") == std::string::npos) continue;
            std::size_t parameters = body.find("<ns1:");
            said += request.value("operation", "") + " " +
                    body.substr(parameters == std::string::npos ? 0 : parameters) + "\n";
        }
        return said;
    }
    // Mounts again, with the options given.
    void remount(const std::vector<std::string>& options) {
        if (drive) {
            EXPECT_EQ(drive->stop(), 0);
            // Gone before the next one mounts on the same folder, which it would detach.
            drive.reset();
        }
        drive = std::make_unique<testsupport::MountedDrive>(service, folder.path(), "", options);
        ASSERT_TRUE(drive->mounted()) << drive->why();
    }

    // The paths the service holds on the drive device, folders included, one a line.
    std::string storedPaths() {
        std::string paths;
        auto state = service.command({{"command", "state"}, {"clientId", "c1"}});
        for (const auto& [path, file] : state["devices"]["drive-1"]["files"].items())
            paths += path + "\n";
        return paths;
    }
    // Ends the drive, which stores everything it holds: what the service holds after this is
    // all it will ever get.
    void unmount() {
        EXPECT_EQ(drive->stop(), 0);
        EXPECT_FALSE(drive->leftMounted());
        drive.reset();
    }
    // Root passes many checks an ordinary user meets: the test runs again as one.
    void againAsAnotherUser() {
        if (geteuid() == 0) {
            EXPECT_EQ(testing_support::failureAsAnotherUser(), std::nullopt);
        }
    }

    testsupport::TestServiceProcess service;
    testing_support::TemporaryFolder folder;
    std::unique_ptr<testsupport::MountedDrive> drive;
    std::string mountPoint;
};

TEST_F(DriveMountTest, TheToolsWorkOnTheDrive) {
    EXPECT_EQ(run({"ls", mountPoint}).output, "Devices");
    EXPECT_EQ(run({"ls", at("/Devices")}).output, "Laptop\nLaptop (1)");
    // Dated by the device's last backup (the test service's default, 1 January 2020).
    EXPECT_EQ(run({"stat", "-c", "%Y", at("/Devices/Laptop")}).output, "1577836800");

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

TEST_F(DriveMountTest, WritingOverAFileLeavesExactlyTheNewBytes) {
    put("/note.txt", "the old note, longer than the new one\n");
    put("/cut.txt", "0123456789");
    put("/emptied.txt", "something");
    const std::string large = randomBytes(8 << 20, 1), small = randomBytes(3 << 20, 2);
    put("/big.bin", large);
    writeLocal(folder / "small.bin", small);
    service.command({{"command", "putFile"},
                     {"clientId", "c1"},
                     {"deviceId", "dev-a"},
                     {"path", "/x"},
                     {"data", Base64::base64Encoding(Base64::Bytes{'x'})}});
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::string path, expected;
    } cases[] = {
        {"printf over a longer file",
         {"sh", "-c", "printf 'new\\n' > " + at("/note.txt")},
         "/note.txt",
         "new\n"},
        {"cp of 3 MiB over 8 MiB", {"cp", folder / "small.bin", at("/big.bin")}, "/big.bin", small},
        {"truncate to a size", {"truncate", "-s", "4", at("/cut.txt")}, "/cut.txt", "0123"},
        {"emptied by redirection", {"sh", "-c", ": > " + at("/emptied.txt")}, "/emptied.txt", ""},
    };
    for (const Case& c : cases) {
        Outcome outcome = run(c.command);
        EXPECT_EQ(outcome.status, 0) << c.what << ": " << outcome.output;
        std::string held = storedData(c.path);
        EXPECT_EQ(held.size(), c.expected.size()) << c.what;
        EXPECT_TRUE(held == c.expected) << c.what << ": " << (held.size() < 100 ? held : "") << "\n"
                                        << requestsAbout(c.path);
    }
    EXPECT_EQ(run({"cmp", folder / "small.bin", at("/big.bin")}).status, 0);
    // Another device's file is not emptied by opening it for writing.
    Outcome refused = run({"sh", "-c", ": > " + at("/Devices/Laptop/x")});
    EXPECT_NE(refused.output.find("Read-only file system"), std::string::npos) << refused.output;
    auto other = service.command(
        {{"command", "file"}, {"clientId", "c1"}, {"deviceId", "dev-a"}, {"path", "/x"}});
    EXPECT_EQ(other.value("data", ""), Base64::base64Encoding(Base64::Bytes{'x'}));
}

TEST_F(DriveMountTest, FsyncReturnsOnceTheServiceHoldsTheBytes) {
    int fd = open(at("/synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "kept", 4), 4);
    ASSERT_EQ(fsync(fd), 0);
    EXPECT_EQ(storedData("/synced.txt"), "kept");
    // A commit the service refuses fails the fsync.
    ASSERT_EQ(write(fd, " more", 5), 5);
    service.inject(
        {{"operation", "commitTransaction"}, {"action", "fault"}, {"description", "Busy"}});
    errno = 0;
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(storedData("/synced.txt"), "kept");
    ASSERT_EQ(fsync(fd), 0);
    EXPECT_EQ(storedData("/synced.txt"), "kept more");
    // What an fsync stored outlives the drive.
    ASSERT_EQ(write(fd, "!", 1), 1);
    ASSERT_EQ(fsync(fd), 0);
    kill(drive->pid(), SIGKILL);
    close(fd);
    drive->stop();
    drive.reset();
    EXPECT_EQ(storedData("/synced.txt"), "kept more!");
}

TEST_F(DriveMountTest, ANameThatIsNotUtf8IsRefusedAsSuch) {
    const std::string bad = at("/caf\xe9.txt");
    Outcome touched = run({"touch", bad});
    EXPECT_NE(touched.status, 0);
    EXPECT_NE(touched.output.find("Invalid or incomplete multibyte or wide character"),
              std::string::npos)
        << touched.output;
    ASSERT_EQ(run({"touch", at("/good.txt")}).status, 0);
    Outcome moved = run({"mv", at("/good.txt"), bad});
    EXPECT_NE(moved.status, 0);
    EXPECT_EQ(moved.output.find("Transport endpoint is not connected"), std::string::npos)
        << moved.output;
    EXPECT_EQ(storedData("/good.txt"), "");
    EXPECT_NE(drive->log().find("[WARN] The name \"/caf\\xE9.txt\" cannot be stored"),
              std::string::npos)
        << drive->log();
    // The drive goes on serving.
    EXPECT_EQ(run({"touch", at("/caf\xc3\xa9.txt")}).status, 0);
    EXPECT_EQ(storedData("/caf\xc3\xa9.txt"), "");
}

// Names a service may list that no folder here can hold: past 255 bytes (the kernel answers
// every look-up of one with "File name too long"), or holding a NUL. Each is left out of the
// listing with a WARN line; the rest of the folder is listed and used as ever, also in the
// device list.
TEST_F(DriveMountTest, NamesNoFolderCanHoldAreLeftOutOfTheListing) {
    const std::string unfit[] = {std::string(256, 'a'), std::string(304, 'b'),
                                 std::string(3000, 'c'), std::string("nul\0name.txt", 12)};
    for (const std::string place : {"", "/Sub"}) {
        put(place + "/kept.txt", "kept");
        for (const auto& name : unfit) put(place + "/" + name, "unfit");
        put(place + "/" + std::string(255, 'd'), "longest");
    }
    // The service holds the folder's files; the folder itself is made here.
    ASSERT_EQ(run({"mkdir", at("/Sub")}).status, 0);
    for (const auto& name : unfit)
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", "dev-" + name.substr(0, 3)},
                         {"name", name},
                         {"type", "WINDOWS_SYSTEM"}});
    const auto sorted = [](const std::string& lines) {
        std::multiset<std::string> names;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) names.insert(line);
        return names;
    };
    for (const std::string place : {"", "/Sub"}) {
        SCOPED_TRACE(place);
        Outcome listed = run({"ls", "-l", at(place.empty() ? "/" : place)});
        EXPECT_EQ(listed.status, 0) << listed.output;
        Outcome names = run({"ls", "-1", at(place.empty() ? "/" : place)});
        auto expected = std::multiset<std::string>{"kept.txt", std::string(255, 'd')};
        if (place.empty()) expected.insert({"Devices", "Sub"});
        EXPECT_EQ(sorted(names.output), expected);
        EXPECT_EQ(run({"cat", at(place + "/" + std::string(255, 'd'))}).output, "longest");
    }
    Outcome devices = run({"ls", "-1", at("/Devices")});
    EXPECT_EQ(devices.status, 0) << devices.output;
    EXPECT_EQ(sorted(devices.output), (std::multiset<std::string>{"Laptop", "Laptop (1)"}));
    for (const auto& name : unfit) {
        std::string shown;
        for (unsigned char c : name) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, c) : escaped;
        }
        for (const std::string& line :
             {"[WARN] The service lists an entry that cannot be shown in /: \"" + shown + "\"",
              "[WARN] The service lists an entry that cannot be shown in /Sub: \"" + shown + "\"",
              "[WARN] The device dev-" + name.substr(0, 3) +
                  " has a name that cannot be shown: \"" + shown + "\""})
            EXPECT_NE(drive->log().find(line), std::string::npos) << line.substr(0, 120) << "…";
    }
}

TEST_F(DriveMountTest, AStalledServiceHoldsOneCommandForItsLimitAndNoMore) {
    const auto limit = std::chrono::milliseconds(2000);
    remount({"--call-limit-ms", std::to_string(limit.count())});
    ASSERT_EQ(run({"mkdir", at("/a"), at("/b"), at("/c")}).status, 0);
    // A reply that comes too late: the call gives up; calls go through again once the service
    // has answered.
    service.inject(
        {{"operation", "getFileList"}, {"action", "delay"}, {"delayMs", 6000}, {"times", 1}});
    Outcome late = run({"ls", at("/a")});
    EXPECT_NE(late.status, 0);
    EXPECT_NE(late.output.find("Connection timed out"), std::string::npos) << late.output;
    EXPECT_TRUE(testsupport::eventually([&] { return run({"ls", at("/b")}).status == 0; }));

    // A service that stops answering altogether (its process stopped): the first command waits
    // for the limit, the ones after it fail at once.
    kill(service.pid(), SIGSTOP);
    ASSERT_TRUE(testsupport::eventually([&] { return isStopped(service.pid()); }));
    Outcome stalled = run({"ls", at("/c")});
    EXPECT_NE(stalled.status, 0);
    EXPECT_NE(stalled.output.find("Connection timed out"), std::string::npos) << stalled.output;
    const std::vector<std::string> after[] = {
        {"touch", at("/b/new")}, {"mkdir", at("/e")}, {"cat", at("/c/x")}};
    for (const auto& command : after) {
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = run(command);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(outcome.status, 0) << command[0];
        EXPECT_NE(outcome.output.find("Connection timed out"), std::string::npos) << outcome.output;
        EXPECT_LT(took, limit / 2) << command[0];
    }
    // Once the service answers again, so does the drive: a folder whose entries went unknown
    // meanwhile asks for them when its listing is due.
    kill(service.pid(), SIGCONT);
    EXPECT_TRUE(testsupport::eventually([&] { return run({"ls", at("/c")}).status == 0; }));
    EXPECT_TRUE(testsupport::eventually([&] { return run({"mkdir", at("/d")}).status == 0; }));

    // A service that is gone cannot be reached, and says so at once.
    kill(service.pid(), SIGKILL);
    auto start = std::chrono::steady_clock::now();
    Outcome gone = run({"ls", at("/d")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit / 2);
    EXPECT_NE(gone.output.find("Transport endpoint is not connected"), std::string::npos)
        << gone.output;
}

TEST_F(DriveMountTest, FileTimesGoToTheServiceAndModesStayAsShown) {
    // The drive in a zone with summer time: dates of either half of the year reach the service
    // as their instants (which it answers in UTC) and are read back as those.
    testing_support::ScopedEnvironment environment;
    environment.set("TZ", "America/Los_Angeles");
    remount({});
    ASSERT_EQ(run({"touch", at("/f.txt")}).status, 0);
    ASSERT_EQ(run({"mkdir", at("/d")}).status, 0);
    struct Case {
        const char* what;
        std::vector<std::string> command;
        bool succeeds;
        std::string said;
    } cases[] = {
        {"touch -d", {"touch", "-d", "2020-01-02 03:04:05 UTC", at("/f.txt")}, true, ""},
        {"touch -d on a folder", {"touch", "-d", "2019-05-06 07:08:09 UTC", at("/d")}, true, ""},
        {"chmod to 666", {"chmod", "666", at("/f.txt")}, true, ""},
        {"chmod to another mode", {"chmod", "600", at("/f.txt")}, true, ""},
        {"chmod of a folder", {"chmod", "700", at("/d")}, true, ""},
        {"chown to the owner shown", {"chown", std::to_string(geteuid()), at("/f.txt")}, true, ""},
        {"touch under Devices", {"touch", at("/Devices/Laptop")}, false, "Read-only file system"},
    };
    for (const Case& c : cases) {
        Outcome outcome = run(c.command);
        EXPECT_EQ(outcome.status == 0, c.succeeds) << c.what << ": " << outcome.output;
        EXPECT_NE(outcome.output.find(c.said), std::string::npos)
            << c.what << ": " << outcome.output;
    }
    EXPECT_EQ(stored("/f.txt").value("modifyTime", "").substr(0, 19), "2020-01-02T03:04:05");
    EXPECT_EQ(stored("/d").value("modifyTime", "").substr(0, 19), "2019-05-06T07:08:09");
    EXPECT_EQ(run({"stat", "-c", "%Y", at("/f.txt")}).output, "1577934245");
    // The service keeps no modes: they stay as shown, those of a new file of the user (the
    // drive has the test's umask).
    const mode_t mask = umask(0);
    umask(mask);
    std::ostringstream shown;
    shown << std::oct << (0666 & ~mask) << "\n" << (0777 & ~mask);
    EXPECT_EQ(run({"stat", "-c", "%a", at("/f.txt"), at("/d")}).output, shown.str());

    // cp -p keeps the time.
    writeLocal(folder / "p.txt", "p");
    run({"touch", "-d", "2021-03-04 05:06:07 UTC", folder / "p.txt"});
    Outcome preserved = run({"cp", "-p", folder / "p.txt", at("/p.txt")});
    EXPECT_EQ(preserved.status, 0) << preserved.output;
    EXPECT_EQ(storedData("/p.txt"), "p");
    EXPECT_EQ(stored("/p.txt").value("modifyTime", "").substr(0, 19), "2021-03-04T05:06:07");
    remount({});
    EXPECT_EQ(run({"stat", "-c", "%Y", at("/f.txt"), at("/d"), at("/p.txt")}).output,
              "1577934245\n1557126489\n1614834367");
}

// A tree copied out of the drive with its modes (cp -a, rsync -a) gets those of a new file of
// the user (the drive's umask), not modes open to everybody; read-only under Devices.
TEST_F(DriveMountTest, ACopyOutOfTheDriveGetsTheModesOfTheUsersNewFiles) {
    service.command({{"command", "putFile"},
                     {"clientId", "c1"},
                     {"deviceId", "dev-a"},
                     {"path", "/report.txt"},
                     {"data", Base64::base64Encoding(Base64::Bytes{'r'})}});
    const mode_t before = umask(027);
    remount({});
    umask(before);
    ASSERT_EQ(run({"mkdir", "-p", at("/tree/sub")}).status, 0);
    writeLocal(at("/tree/script.sh"), "#!/bin/sh\n");
    const std::string out = folder / "out";
    ASSERT_EQ(run({"mkdir", out}).status, 0);
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::string copy;
        std::string modes;  // of the copy, then of each entry in it
    } cases[] = {
        {"cp -a",
         {"cp", "-a", at("/tree"), out + "/cp"},
         out + "/cp",
         "drwxr-x--- script.sh -rw-r----- sub drwxr-x---"},
        {"rsync -a",
         {"rsync", "-a", at("/tree/"), out + "/rsync"},
         out + "/rsync",
         "drwxr-x--- script.sh -rw-r----- sub drwxr-x---"},
        {"cp -a under Devices",
         {"cp", "-a", at("/Devices/Laptop"), out + "/ro"},
         out + "/ro",
         "dr-xr-x--- report.txt -r--r-----"},
    };
    for (const Case& c : cases) {
        Outcome copied = run(c.command);
        ASSERT_EQ(copied.status, 0) << c.what << ": " << copied.output;
        Outcome listed =
            run({"sh", "-c", "stat -c %A \"$1\"; cd \"$1\" && stat -c '%n %A' *", "-", c.copy});
        std::string modes = listed.output;
        std::replace(modes.begin(), modes.end(), '\n', ' ');
        EXPECT_EQ(modes, c.modes) << c.what;
    }
}

// A file written over several seconds is stored with its last write's time, not the time its
// first chunk went, and shows that time after a remount as it did while mounted.
TEST_F(DriveMountTest, ASlowWriteKeepsItsLastWritesTimeAcrossARemount) {
    const std::string first = randomBytes(FSFile::kLargestChunk, 5);
    int fd = open(at("/slow.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A whole chunk goes at once, and opens the transaction.
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    // The clock moves on by whole seconds before the last write.
    while (time(nullptr) <= before.st_mtime + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(fd, "end", 3), 3);
    ASSERT_EQ(close(fd), 0);
    const std::string shown = run({"stat", "-c", "%Y", at("/slow.bin")}).output;
    EXPECT_GT(std::stoll(shown), static_cast<long long>(before.st_mtime));

    remount({});
    EXPECT_TRUE(storedData("/slow.bin") == first + "end");
    EXPECT_EQ(run({"stat", "-c", "%Y", at("/slow.bin")}).output, shown);
}

TEST_F(DriveMountTest, AWriteTheDriveCouldNotFinishIsStoredAtItsNextStart) {
    const std::string kept = folder / "kept";
    remount({"--kept-folder", kept});
    const std::string data = randomBytes(1 << 20, 3);
    int fd = open(at("/copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The drive is killed before anything closes the file: the service holds it empty.
    kill(drive->pid(), SIGKILL);
    close(fd);
    drive->stop();
    drive.reset();
    EXPECT_EQ(storedData("/copy.bin"), "");

    remount({"--kept-folder", kept});
    EXPECT_TRUE(storedData("/copy.bin") == data);
    // The transaction the killed drive had open is ended, not left at the service.
    EXPECT_EQ(service.command({{"command", "state"}, {"clientId", "c1"}}).value("transactions", -1),
              0);
    EXPECT_NE(drive->log().find("[WARN] The drive ended before the 1048576 bytes written to "
                                "/copy.bin were stored; they are stored now"),
              std::string::npos)
        << drive->log();
    std::ifstream back(at("/copy.bin"), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(back), {}) == data);
    // Nothing is left for a third start.
    remount({"--kept-folder", kept});
    EXPECT_EQ(run({"ls", "-A", kept}).output, "");
}

TEST_F(DriveMountTest, CopyingToolsStoreATreeByteForByte) {
    // Root's copies insist on keeping owners, an ordinary user's do not: the case runs again as
    // another user, who mounts the drive as the desktop does.
    if (geteuid() == 0) {
        EXPECT_EQ(testing_support::failureAsAnotherUser(), std::nullopt);
        return;
    }
    // What copies trip over: an empty file, a file of several chunks, modes the drive does not
    // show, old times, folders in folders.
    const std::string tree = folder / "tree";
    std::filesystem::create_directories(tree + "/sub/deeper");
    writeLocal(tree + "/empty", "");
    writeLocal(tree + "/private.txt", "private\n");
    writeLocal(tree + "/run.sh", "#!/bin/sh\n");
    writeLocal(tree + "/big.bin", randomBytes(1536 * 1024 + 7, 4));
    writeLocal(tree + "/sub/deeper/note.txt", "deep\n");
    ASSERT_EQ(run({"chmod", "600", tree + "/private.txt"}).status, 0);
    ASSERT_EQ(run({"chmod", "755", tree + "/run.sh"}).status, 0);
    ASSERT_EQ(run({"chmod", "700", tree + "/sub"}).status, 0);
    ASSERT_EQ(run({"touch", "-d", "2001-02-03 04:05:06 UTC", tree + "/sub/deeper/note.txt"}).status,
              0);
    const std::string archive = folder / "tree.tar";
    ASSERT_EQ(run({"tar", "-C", tree, "-cf", archive, "."}).status, 0);

    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::string copy;
    } cases[] = {
        {"cp -a", {"cp", "-a", tree, at("/cp-a")}, "/cp-a"},
        {"cp -pR", {"cp", "-pR", tree, at("/cp-p")}, "/cp-p"},
        {"rsync -a", {"rsync", "-a", tree + "/", at("/rsync")}, "/rsync"},
        {"tar x",
         {"sh", "-c", "mkdir " + at("/tar") + " && tar -C " + at("/tar") + " -xf " + archive},
         "/tar"},
    };
    for (const Case& c : cases) {
        Outcome copied = run(c.command);
        EXPECT_EQ(copied.status, 0) << c.what << ": " << copied.output;
        // Read back through the drive, which keeps no contents: these are the service's bytes.
        Outcome compared = run({"diff", "-r", tree, at(c.copy)});
        EXPECT_EQ(compared.status, 0) << c.what << ": " << compared.output;
        EXPECT_EQ(run({"stat", "-c", "%Y", at(c.copy + "/sub/deeper/note.txt")}).output,
                  "981173106")
            << c.what;
    }
    // rsync again after a change: it replaces the file through a temporary one.
    writeLocal(tree + "/private.txt", "changed, and longer than before\n");
    Outcome again = run({"rsync", "-a", tree + "/", at("/rsync")});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(storedData("/rsync/private.txt"), "changed, and longer than before\n");
    EXPECT_EQ(run({"ls", "-A", at("/rsync")}).output, "big.bin\nempty\nprivate.txt\nrun.sh\nsub");
}

}  // namespace

// Downloads renamed from ".part" before their last close, log rotation, private temporary
// files (open, unlink, use): the bytes written go where the open file went, and a deleted
// file stays deleted.
TEST_F(DriveMountTest, WritesFollowAnOpenFileThatIsRenamedOrDeleted) {
    ASSERT_EQ(run({"mkdir", at("/d"), at("/gone")}).status, 0);
    auto openAt = [&](const std::string& path, int flags) {
        return open(at(path).c_str(), flags | O_CREAT, 0644);
    };
    auto readBack = [](int fd) {
        char buffer[64];
        ssize_t n = pread(fd, buffer, sizeof buffer, 0);
        return n < 0 ? "error " + std::to_string(errno) : std::string(buffer, n);
    };

    // Write, rename, close.
    int part = openAt("/d/c.part", O_WRONLY);
    ASSERT_GE(part, 0);
    ASSERT_EQ(write(part, "payload\n", 8), 8);
    ASSERT_EQ(rename(at("/d/c.part").c_str(), at("/d/c.txt").c_str()), 0);
    EXPECT_EQ(close(part), 0);

    // Write, rename, write, close.
    int log = openAt("/d/w.log", O_WRONLY);
    ASSERT_GE(log, 0);
    ASSERT_EQ(write(log, "first ", 6), 6);
    ASSERT_EQ(rename(at("/d/w.log").c_str(), at("/d/w.log.1").c_str()), 0);
    ASSERT_EQ(write(log, "second", 6), 6);
    EXPECT_EQ(close(log), 0);

    // Open, write, unlink, use: the open descriptor reads and writes the file's bytes, and its
    // folder can go.
    put("/gone/held.txt", "stored before");
    int held = open(at("/gone/held.txt").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    int temporary = openAt("/gone/t.tmp", O_RDWR);
    ASSERT_GE(temporary, 0);
    ASSERT_EQ(write(temporary, "temp bytes", 10), 10);
    ASSERT_EQ(unlink(at("/gone/t.tmp").c_str()), 0);
    ASSERT_EQ(unlink(at("/gone/held.txt").c_str()), 0);
    EXPECT_EQ(readBack(temporary), "temp bytes");
    EXPECT_EQ(readBack(held), "stored before");
    EXPECT_EQ(pwrite(temporary, "MORE", 4, 10), 4);
    EXPECT_EQ(readBack(temporary), "temp bytesMORE");
    EXPECT_EQ(pwrite(held, "STORED", 6, 0), 6);
    EXPECT_EQ(readBack(held), "STORED before");
    EXPECT_EQ(run({"ls", "-A", at("/gone")}).output, "");
    EXPECT_EQ(close(temporary), 0);
    EXPECT_EQ(close(held), 0);
    EXPECT_EQ(rmdir(at("/gone").c_str()), 0) << strerror(errno);

    unmount();
    EXPECT_EQ(storedData("/d/c.txt"), "payload\n");
    EXPECT_EQ(storedData("/d/w.log.1"), "first second");
    EXPECT_EQ(storedPaths(), "/d\n/d/c.txt\n/d/w.log.1\n");
    againAsAnotherUser();
}

// The service stores regular files and folders only: every other kind of file is refused
// before anything is made, as file systems without special files refuse them, and copying
// tools then copy the rest and say what they left out.
TEST_F(DriveMountTest, SpecialFilesAreRefusedAndLeaveNothing) {
    errno = 0;
    EXPECT_EQ(mkfifo(at("/fifo").c_str(), 0644), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(mknod(at("/node").c_str(), S_IFIFO | 0644, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // Only root may make a device node; an ordinary user is refused before the drive is asked.
    errno = 0;
    EXPECT_EQ(mknod(at("/device").c_str(), S_IFCHR | 0644, makedev(1, 3)), -1);
    EXPECT_EQ(errno, EPERM);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = at("/socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    errno = 0;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(errno, EPERM);
    close(listener);
    EXPECT_EQ(run({"ls", "-A", mountPoint}).output, "Devices");

    const std::string tree = folder / "special";
    std::filesystem::create_directories(tree);
    writeLocal(tree + "/a.txt", "a\n");
    ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0644), 0);
    writeLocal(tree + "/z.txt", "z\n");
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::string copy;
        int status;
    } cases[] = {
        {"cp -a", {"cp", "-a", "-T", tree, at("/cp")}, "/cp", 1},
        {"rsync -a", {"rsync", "-a", tree + "/", at("/rsync")}, "/rsync", 23},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            Outcome copied = run(c.command);
            EXPECT_EQ(copied.status, c.status) << c.what << ": " << copied.output;
            EXPECT_NE(copied.output.find("Operation not permitted"), std::string::npos)
                << c.what << ": " << copied.output;
            EXPECT_EQ(copied.output.find("File exists"), std::string::npos)
                << c.what << ": " << copied.output;
        }
        EXPECT_EQ(run({"ls", "-A", at(c.copy)}).output, "a.txt\nz.txt") << c.what;
        EXPECT_EQ(storedData(c.copy + "/z.txt"), "z\n") << c.what;
    }
    unmount();
    EXPECT_EQ(storedPaths(), "/cp\n/cp/a.txt\n/cp/z.txt\n/rsync\n/rsync/a.txt\n/rsync/z.txt\n");
    againAsAnotherUser();
}

// Names longer than a name may be are refused as such wherever they stand, and a size the
// drive cannot store is too large, not an I/O failure.
TEST_F(DriveMountTest, NamesAndSizesBeyondTheLimitsGetTheirOwnErrors) {
    const std::string longName = at("/" + std::string(256, 'n'));
    ASSERT_EQ(run({"touch", at("/short")}).status, 0);
    struct stat record;
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"stat", [&] { return stat(longName.c_str(), &record); }, ENAMETOOLONG},
        {"unlink", [&] { return unlink(longName.c_str()); }, ENAMETOOLONG},
        {"truncate", [&] { return truncate(longName.c_str(), 0); }, ENAMETOOLONG},
        {"rename from", [&] { return rename(longName.c_str(), at("/other").c_str()); },
         ENAMETOOLONG},
        {"create", [&] { return open(longName.c_str(), O_WRONLY | O_CREAT, 0644); }, ENAMETOOLONG},
        {"truncate to 1 PB", [&] { return truncate(at("/short").c_str(), 1LL << 50); }, EFBIG},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what << ": " << strerror(errno);
    }
    EXPECT_EQ(storedData("/short"), "");
}

// Small writes of one open file are gathered into chunks: adjacent ones go together, up to the
// chunk size, and the service ends with the same bytes.
TEST_F(DriveMountTest, SmallWritesAreGatheredIntoChunks) {
    const std::string data = randomBytes(600 * 1024 + 5, 7);
    int fd = open(at("/gathered.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 10 KiB at a time, as tar writes.
    for (std::size_t done = 0; done < data.size(); done += 10240) {
        std::size_t size = std::min<std::size_t>(10240, data.size() - done);
        ASSERT_EQ(write(fd, data.data() + done, size), static_cast<ssize_t>(size));
    }
    // A write elsewhere goes in a chunk of its own.
    ASSERT_EQ(pwrite(fd, "patch", 5, 100), 5);
    ASSERT_EQ(fsync(fd), 0);
    EXPECT_EQ(close(fd), 0);
    std::string expected = data;
    expected.replace(100, 5, "patch");
    EXPECT_TRUE(storedData("/gathered.bin") == expected);
    std::vector<std::size_t> chunks;
    for (const auto& request : service.requests())
        if (request.value("operation", "") == "writeTransaction")
            chunks.push_back(request.value("bodyBytes", 0u));
    // 512 KiB, the rest of the run, the patch; a run that waited in the drive for more than
    // two seconds (a loaded machine) goes as it stands, once more.
    EXPECT_GE(chunks.size(), 3u);
    EXPECT_LE(chunks.size(), 5u);
    ASSERT_FALSE(chunks.empty());
    EXPECT_LT(chunks.back(), 4096u);
}

// What the drive refuses beside special files: links, which the service cannot hold, and every
// user but the one who mounted it, root included.
TEST_F(DriveMountTest, LinksAndOtherUsersAreRefused) {
    ASSERT_EQ(run({"touch", at("/target")}).status, 0);
    Outcome symbolic = run({"ln", "-s", "target", at("/symbolic")});
    EXPECT_NE(symbolic.output.find("Function not implemented"), std::string::npos)
        << symbolic.output;
    Outcome hard = run({"ln", at("/target"), at("/hard")});
    EXPECT_NE(hard.status, 0);
    EXPECT_NE(hard.output.find("Operation not supported"), std::string::npos) << hard.output;

    const std::string tree = folder / "linked";
    std::filesystem::create_directories(tree);
    writeLocal(tree + "/a.txt", "a\n");
    std::filesystem::create_symlink("a.txt", tree + "/link");
    EXPECT_EQ(run({"cp", "-a", "-T", tree, at("/cp")}).status, 1);
    EXPECT_EQ(run({"rsync", "-a", tree + "/", at("/rsync")}).status, 23);
    EXPECT_EQ(storedData("/cp/a.txt"), "a\n");
    EXPECT_EQ(storedData("/rsync/a.txt"), "a\n");

    if (geteuid() == 0) {
        // Another user who may reach the mount point may still not enter the mount.
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};
        auto asAnother = [&](std::vector<std::string> command) {
            command.insert(command.begin(), asNobody.begin(), asNobody.end());
            return run(command);
        };
        EXPECT_EQ(asAnother({"ls", folder.path()}).status, 0);
        Outcome entered = asAnother({"ls", mountPoint});
        EXPECT_NE(entered.output.find("Permission denied"), std::string::npos) << entered.output;
        ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);
    }
    unmount();
    EXPECT_EQ(storedPaths(), "/cp\n/cp/a.txt\n/rsync\n/rsync/a.txt\n/target\n");
    againAsAnotherUser();
}
