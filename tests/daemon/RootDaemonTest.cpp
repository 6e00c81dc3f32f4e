// The root daemon as the system manager runs it: as root, in a sandbox (STOVARI_ROOT), with a
// password database of fixture users (nss_wrapper) and stand-ins for systemctl and the update
// launcher that only record how they were called.
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "TestEnvironment.h"
#include "common/LocalMessages.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/UDPClient.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::occurrences;

std::optional<std::string> nssWrapper() {
    glob_t found{};
    std::optional<std::string> path;
    if (glob("/usr/lib/*/libnss_wrapper.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

// Lines of a file, each once.
std::set<std::string> distinctLines(const std::string& text) {
    std::set<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(text.substr(start, end - start));
    return lines;
}

class RootDaemonTest : public testing_support::SandboxTest {
  protected:
    struct User {
        std::string name;
        uid_t uid;
    };

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the root daemon's tests run as root";
        auto wrapper = nssWrapper();
        if (!wrapper) GTEST_SKIP() << "no nss_wrapper (package libnss-wrapper)";
        environment().unset("XDG_CACHE_HOME");
        writeFile(tmp() + "/group", "root:x:0:\nusers:x:100:\n");
        passwd_ = "root:x:0:0:root:/root:/bin/sh\n";
        // The fixture users must reach the daemon's socket and their homes in the sandbox.
        ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
        recorder(tmp() + "/systemctl", "systemctl.log");
        // The launcher stand-in records its call, then runs until the test lets it end.
        std::string launcher = platform::paths::productFolder() + "/UpdateLauncher";
        writeFile(launcher, "#!/bin/sh\necho \"$*\" >> '" + tmp() +
                                "/launcher.log'\ni=0\nwhile [ ! -e '" + tmp() +
                                "/launcher.go' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                "i=$((i+1)); done\n");
        chmod(launcher.c_str(), 0755);
        environment().set("STOVARI_SYSTEMCTL", tmp() + "/systemctl");
        environment().set("NSS_WRAPPER_GROUP", tmp() + "/group");
        environment().set("NSS_WRAPPER_PASSWD", tmp() + "/passwd");
        wrapper_ = *wrapper;
    }
    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        for (const auto& volume : volumes_) umount2(volume.c_str(), MNT_DETACH);
    }

    // A script that appends its arguments, one line a call, to <tmp>/<log>.
    void recorder(const std::string& path, const std::string& log) {
        writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + tmp() + "/" + log + "'\n");
        chmod(path.c_str(), 0755);
    }

    // A user of the fixture database, with the agent preferences and settings given.
    void addUser(const User& user, const platform::Value& preferences,
                 const platform::Value& settings) {
        std::string home = tmp() + "/users/" + user.name;
        passwd_ += user.name + ":x:" + std::to_string(user.uid) + ":100::" + home + ":/bin/sh\n";
        writeFile(home + "/.config/Stovari/com.stovari.StovariAgent.plist",
                  *platform::plist::toXml(preferences));
        writeFile(home + "/.local/share/Stovari/stovari-settings.plist",
                  *platform::plist::toXml(settings));
        for (auto& item : fs::recursive_directory_iterator(home))
            ASSERT_EQ(lchown(item.path().c_str(), user.uid, 100), 0);
        ASSERT_EQ(chown(home.c_str(), user.uid, 100), 0);
    }

    void addSession(const std::string& name) {
        std::string records = platform::paths::root() + "/var/run/utmp";
        if (!fs::exists(records)) writeFile(records, "");
        ASSERT_EQ(utmpxname(records.c_str()), 0);
        utmpx record{};
        record.ut_type = USER_PROCESS;
        record.ut_pid = getpid();
        std::strncpy(record.ut_user, name.c_str(), sizeof record.ut_user);
        std::strncpy(record.ut_line, "pts/9", sizeof record.ut_line);
        std::strncpy(record.ut_id, "ts/9", sizeof record.ut_id);
        setutxent();
        ASSERT_NE(pututxline(&record), nullptr);
        endutxent();
    }

    void startDaemon() {
        writeFile(tmp() + "/passwd", passwd_);
        environment().set("LD_PRELOAD", wrapper_);
        std::string program = std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/stovari-daemon";
        std::fflush(nullptr);
        daemon_ = fork();
        if (daemon_ == 0) {
            int log = open((tmp() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        environment().unset("LD_PRELOAD");
        ASSERT_TRUE(waitUntil([] { return fs::exists(StVDaemonIPCConnector::portFilePath()); }));
    }

    template <typename Done>
    static bool waitUntil(Done done) {
        auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // What `body` gives when run by a process of the user (of group 100), as that user's
    // programs run it.
    static std::string asUser(uid_t user, const std::function<std::string()>& body) {
        int pipe[2];
        if (::pipe(pipe) != 0) return "(no pipe)";
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            close(pipe[0]);
            gid_t group = 100;
            if (setgroups(1, &group) != 0 || setresgid(100, 100, 100) != 0 ||
                setresuid(user, user, user) != 0)
                _exit(2);
            std::string text = body();
            _exit(write(pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                      ? 0
                      : 1);
        }
        close(pipe[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        close(pipe[0]);
        waitpid(child, nullptr, 0);
        return text;
    }

    // The daemon's answer to a folder request of the user, as the settings window gets it.
    std::string requestFolder(const std::string& path, uid_t user) {
        return asUser(user, [&] {
            StVDaemonIPCConnector connector;
            if (!connector.connect()) return std::string("(no daemon)");
            std::string error;
            return connector.mkdir(path, &error) ? std::string(LocalMessages::kFolderCreated)
                                                 : error;
        });
    }

    // The daemon's answer to the user's update request, as the update tool gets it.
    std::string requestUpdate(uid_t user) {
        return asUser(user, [] {
            StVDaemonIPCConnector connector;
            if (!connector.connect()) return std::string("(no daemon)");
            std::string error;
            return connector.requestUpdate(&error) ? std::string(LocalMessages::kUpdateStarted)
                                                   : error;
        });
    }

    // A fresh tmpfs mounted at the folder (made when missing), with the mode of its top.
    bool mountVolume(const std::string& folder, mode_t mode = 0755) {
        fs::create_directories(folder);
        char options[64];
        std::snprintf(options, sizeof options, "size=1m,mode=%04o", static_cast<unsigned>(mode));
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options) != 0) return false;
        volumes_.push_back(folder);
        return true;
    }
    std::string homeOf(const std::string& name) const { return tmp() + "/users/" + name; }

    std::string passwd_;
    std::string wrapper_;
    std::vector<std::string> volumes_;
    pid_t daemon_ = -1;
};

TEST_F(RootDaemonTest, AgentsAreStartedForLoggedInUsersWithoutASessionOnly) {
    using platform::Value;
    Value keep = Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", true}});
    Value loggedIn = Value::dictionary({{"LoggedIn", "Yes"}});
    addUser({"alice", 5001}, loggedIn, keep);
    addUser({"bob", 5002}, Value::dictionary({{"LoggedIn", "yes"}}), keep);  // letters' case
    addUser({"carol", 5003}, loggedIn,
            Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", false}}));  // not at load
    addUser({"dave", 5004}, loggedIn, keep);                                  // in a session
    addUser({"erin", 5005}, Value::dictionary({{"LoggedIn", "No"}}), keep);
    addUser({"svc", 500}, loggedIn, keep);  // a system account
    addUser({"frank", 5006}, loggedIn, keep);
    // Preferences that are only a link's way into frank's folder: root reads nothing there.
    addUser({"mallory", 5007}, Value::dictionary({}), keep);
    fs::remove_all(homeOf("mallory") + "/.config");
    fs::create_symlink(homeOf("frank") + "/.config", homeOf("mallory") + "/.config");
    addSession("dave");
    startDaemon();

    // At start and at every tick after: wait for the second round of frank's start.
    std::string log = tmp() + "/systemctl.log";
    std::string frank = "start --no-block stovari-agent@frank.service";
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(log), frank) >= 2; }));
    EXPECT_EQ(distinctLines(readFile(log)),
              (std::set<std::string>{"start --no-block stovari-agent@alice.service", frank}));
}

TEST_F(RootDaemonTest, AVolumesFolderIsMadeRootsAndShared) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    startDaemon();
    std::string volume = homeOf("alice") + "/Stick";
    if (!mountVolume(volume)) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string folder = volume + "/.stovari";
    EXPECT_EQ(requestFolder(folder, 5001), LocalMessages::kFolderCreated);
    struct stat made {};
    ASSERT_EQ(lstat(folder.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_mode & 07777, 01777u);

    // An existing folder is answered as made and left as its owner set it.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(requestFolder(folder, 5001), LocalMessages::kFolderCreated);
    ASSERT_EQ(lstat(folder.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
}

// Only a volume the asking user's agent would list as a device, and that the user can reach
// and read, gets a shared folder; memory file systems stand in for /boot, /srv and the like.
TEST_F(RootDaemonTest, AFolderIsMadeOnlyOnTheAskingUsersOwnDevices) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    addUser({"bob", 5002}, none, none);
    startDaemon();
    struct Case {
        const char* name;
        std::string volume;
        mode_t mode;
    } cases[] = {
        {"not browsed by anybody (like /srv)", tmp() + "/srv", 0755},
        {"another user's device", homeOf("bob") + "/Stick", 0755},
        {"closed to the user", homeOf("alice") + "/Closed", 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!mountVolume(c.volume, c.mode)) GTEST_SKIP() << "cannot mount a tmpfs here";
        std::string answer = requestFolder(c.volume + "/.stovari", 5001);
        EXPECT_EQ(answer.rfind("The folder ", 0), 0u) << answer;
        EXPECT_FALSE(fs::exists(c.volume + "/.stovari"));
    }
}

TEST_F(RootDaemonTest, FolderRequestsOutsideAVolumesOwnFolderAreRefused) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    startDaemon();
    std::string volume = homeOf("alice") + "/Stick";
    if (!mountVolume(volume)) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(tmp() + "/target");
    fs::create_symlink(volume, homeOf("alice") + "/link");
    fs::create_directories(volume + "/sub");
    fs::create_symlink(tmp() + "/target", volume + "/sub/.stovari");
    bool etcHeldIt = fs::exists("/etc/x");
    for (std::string path :
         {std::string("/etc/x"), volume + "/../Stick/.stovari", homeOf("alice") + "/link/.stovari",
          volume + "//.stovari", volume + "/sub/.stovari", volume + "/.stovari/x",
          std::string("relative/.stovari")}) {
        SCOPED_TRACE(path);
        std::string answer = requestFolder(path, 5001);
        EXPECT_NE(answer, LocalMessages::kFolderCreated);
        EXPECT_EQ(answer.rfind("The folder ", 0), 0u) << answer;
    }
    EXPECT_EQ(fs::exists("/etc/x"), etcHeldIt);
    EXPECT_FALSE(fs::exists(volume + "/.stovari"));
    EXPECT_TRUE(fs::is_empty(tmp() + "/target"));

    // A link in the volume's own place is not followed either.
    fs::create_symlink(tmp() + "/target", volume + "/.stovari");
    EXPECT_NE(requestFolder(volume + "/.stovari", 5001), LocalMessages::kFolderCreated);
    EXPECT_TRUE(fs::is_empty(tmp() + "/target"));
}

// The user comes from the datagram's credentials; a text naming anybody else is refused.
TEST_F(RootDaemonTest, AnUpdateRunsTheLauncherForTheSenderOnly) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    std::string package = homeOf("alice") + "/.cache/stovari/update/StovariUpdate.zip";
    writeFile(package, "package");
    ASSERT_EQ(chown(package.c_str(), 5001, 100), 0);
    startDaemon();
    writeFile(tmp() + "/launcher.go", "");
    EXPECT_EQ(asUser(5001,
                     [] {
                         UDPClient client;
                         client.setServerAddress(readFile(StVDaemonIPCConnector::portFilePath()));
                         return client.sendMessage(std::string("5002")) ? "sent" : "not sent";
                     }),
              "sent");
    EXPECT_EQ(requestUpdate(5001), LocalMessages::kUpdateStarted);
    std::string log = tmp() + "/launcher.log";
    ASSERT_TRUE(waitUntil([&] { return !readFile(log).empty(); }));
    // Requests are handled in order: the refused one came first and started nothing.
    EXPECT_EQ(readFile(log), package + " -silentMode -realUserUID 5001\n");
}

// A flood of requests starts one launcher; the rest are answered "busy", logged once. A user
// without a downloaded package is told so and nothing starts.
TEST_F(RootDaemonTest, OneLauncherRunsAtATimeAndAMissingPackageIsTold) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    addUser({"bob", 5002}, none, none);
    std::string package = homeOf("alice") + "/.cache/stovari/update/StovariUpdate.zip";
    writeFile(package, "package");
    ASSERT_EQ(chown(package.c_str(), 5001, 100), 0);
    startDaemon();

    EXPECT_EQ(requestUpdate(5001), LocalMessages::kUpdateStarted);
    std::string answers = asUser(5001, [] {
        std::string all;
        for (int i = 0; i < 200; ++i) {
            StVDaemonIPCConnector connector;
            std::string error;
            if (connector.connect() && !connector.requestUpdate(&error)) all += error + "\n";
        }
        return all;
    });
    EXPECT_EQ(occurrences(answers, "Another update is being installed"), 200u);
    std::string bobs = requestUpdate(5002);
    EXPECT_EQ(bobs.find("there is no update package"), std::string::npos) << bobs;  // still busy

    writeFile(tmp() + "/launcher.go", "");
    ASSERT_TRUE(waitUntil([&] {
        return requestUpdate(5002) != "Another update is being installed. Please try again later.";
    }));
    bobs = requestUpdate(5002);
    EXPECT_NE(bobs.find("there is no update package of yours at " + homeOf("bob")),
              std::string::npos)
        << bobs;
    EXPECT_EQ(distinctLines(readFile(tmp() + "/launcher.log")),
              (std::set<std::string>{package + " -silentMode -realUserUID 5001"}));
    EXPECT_EQ(occurrences(readFile(tmp() + "/launcher.log"), "-realUserUID"), 1u);
    EXPECT_EQ(occurrences(readFile(tmp() + "/daemon.log"), "further update requests are answered"),
              1u);
}

}  // namespace
