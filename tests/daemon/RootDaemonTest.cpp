// The root daemon as the system manager runs it: as root, in a sandbox (STOVARI_ROOT), with a
// password database of fixture users (nss_wrapper) and stand-ins for systemctl and the update
// launcher that only record how they were called.
#include <glob.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
        recorder(tmp() + "/systemctl", "systemctl.log");
        recorder(platform::paths::productFolder() + "/UpdateLauncher", "launcher.log");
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
        if (!volume_.empty()) umount2(volume_.c_str(), MNT_DETACH);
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

    // The daemon's answer to a folder request, as the settings window gets it.
    std::string requestFolder(const std::string& path) {
        StVDaemonIPCConnector connector;
        if (!connector.connect()) return "(no daemon)";
        std::string error;
        return connector.mkdir(path, &error) ? LocalMessages::kFolderCreated : error;
    }

    // A fresh tmpfs, mounted in the sandbox.
    bool mountVolume() {
        volume_ = tmp() + "/volume";
        fs::create_directories(volume_);
        if (mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0) return true;
        volume_.clear();
        return false;
    }

    std::string passwd_;
    std::string wrapper_;
    std::string volume_;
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
    startDaemon();
    if (!mountVolume()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string folder = volume_ + "/.stovari";
    EXPECT_EQ(requestFolder(folder), LocalMessages::kFolderCreated);
    struct stat made {};
    ASSERT_EQ(lstat(folder.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_mode & 07777, 01777u);

    // An existing folder is answered as made and left as its owner set it.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(requestFolder(folder), LocalMessages::kFolderCreated);
    ASSERT_EQ(lstat(folder.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
}

TEST_F(RootDaemonTest, FolderRequestsOutsideAVolumesOwnFolderAreRefused) {
    startDaemon();
    if (!mountVolume()) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(tmp() + "/target");
    fs::create_symlink(volume_, tmp() + "/link");
    fs::create_directories(volume_ + "/sub");
    fs::create_symlink(tmp() + "/target", volume_ + "/sub/.stovari");
    bool etcHeldIt = fs::exists("/etc/x");
    for (std::string path :
         {std::string("/etc/x"), volume_ + "/../volume/.stovari", tmp() + "/link/.stovari",
          volume_ + "//.stovari", volume_ + "/sub/.stovari", volume_ + "/.stovari/x",
          std::string("relative/.stovari")}) {
        SCOPED_TRACE(path);
        std::string answer = requestFolder(path);
        EXPECT_NE(answer, LocalMessages::kFolderCreated);
        EXPECT_EQ(answer.rfind("The folder ", 0), 0u) << answer;
    }
    EXPECT_EQ(fs::exists("/etc/x"), etcHeldIt);
    EXPECT_FALSE(fs::exists(volume_ + "/.stovari"));
    EXPECT_TRUE(fs::is_empty(tmp() + "/target"));

    // A link in the volume's own place is not followed either.
    fs::create_symlink(tmp() + "/target", volume_ + "/.stovari");
    EXPECT_NE(requestFolder(volume_ + "/.stovari"), LocalMessages::kFolderCreated);
    EXPECT_TRUE(fs::is_empty(tmp() + "/target"));
}

// The user comes from the datagram's credentials; a text naming anybody else is refused.
TEST_F(RootDaemonTest, AnUpdateRunsTheLauncherForTheSenderOnly) {
    startDaemon();
    UDPClient client;
    client.setServerAddress(readFile(StVDaemonIPCConnector::portFilePath()));
    ASSERT_TRUE(client.sendMessage(std::string("5001")));
    ASSERT_TRUE(client.sendMessage(std::to_string(getuid())));
    std::string log = tmp() + "/launcher.log";
    ASSERT_TRUE(waitUntil([&] { return !readFile(log).empty(); }));
    // Requests are handled in order: the refused one came first and started nothing.
    EXPECT_EQ(readFile(log), home() +
                                 "/.cache/stovari/update/StovariUpdate.zip -silentMode "
                                 "-realUserUID " +
                                 std::to_string(getuid()) + "\n");
}

}  // namespace
