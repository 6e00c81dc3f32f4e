#pragma once

// The root daemon as the system manager runs it: as root, in a sandbox (STOVARI_ROOT), with a
// password database of fixture users (nss_wrapper; root's home is the sandbox's) and stand-ins
// for systemctl and the update launcher that only record how they were called.
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "common/LocalMessages.h"
#include "common/LocalRequestServer.h"
#include "common/RequestLog.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/UDPClient.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"
#include "support/KernelWithoutPassRights.h"
#include "support/OtherTestsMounts.h"

namespace root_daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::occurrences;

inline std::optional<std::string> nssWrapper() {
    glob_t found{};
    std::optional<std::string> path;
    if (glob("/usr/lib/*/libnss_wrapper.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

// Lines of a file, each once.
inline std::set<std::string> distinctLines(const std::string& text) {
    std::set<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(text.substr(start, end - start));
    return lines;
}

// Sends the text on a connected socket, with the descriptors given, without waiting. What
// happened, for a trace.
inline std::string sendToSocket(int socket, const std::string& text,
                                const std::vector<int>& descriptors) {
    iovec piece{const_cast<char*>(text.data()), text.size()};
    std::vector<char> control(CMSG_SPACE(descriptors.size() * sizeof(int)));
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* part = CMSG_FIRSTHDR(&message);
        part->cmsg_level = SOL_SOCKET;
        part->cmsg_type = SCM_RIGHTS;
        part->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
        std::memcpy(CMSG_DATA(part), descriptors.data(), descriptors.size() * sizeof(int));
    }
    return sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0
               ? "sent"
               : std::string("not sent: ") + strerror(errno);
}

// Sends the text on a connected socket, with the descriptor when one is given.
inline std::string sendToSocket(int socket, const std::string& text, int descriptor = -1) {
    return sendToSocket(socket, text,
                        descriptor >= 0 ? std::vector<int>{descriptor} : std::vector<int>{});
}

// The text sent to the daemon's socket, with the descriptor when one is given, in whatever way
// the socket takes it: on a connection, or as a datagram. What happened, for a trace. The
// socket stays open, as long as the process that sent it.
inline sockaddr_un daemonAddress() {
    std::ifstream portFile(StVDaemonIPCConnector::portFilePath());
    std::string folder((std::istreambuf_iterator<char>(portFile)),
                       std::istreambuf_iterator<char>());
    std::string path = LocalRequestServer::socketPath(folder, geteuid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// A connection to the daemon's socket that sends nothing, made without waiting; -1 when there
// is none (his socket's queue is full). It stays open, as long as the process that made it.
inline int idleConnectionToDaemon() {
    sockaddr_un address = daemonAddress();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

inline std::string sendToDaemon(const std::string& text, int descriptor = -1) {
    sockaddr_un address = daemonAddress();
    for (int type : {SOCK_SEQPACKET, SOCK_DGRAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            continue;
        }
        return std::string(type == SOCK_SEQPACKET ? "connection: " : "datagram: ") +
               sendToSocket(fd, text, descriptor);
    }
    return "no socket took it";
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
        passwd_ = "root:x:0:0:root:" + home() + ":/bin/sh\n";
        // The fixture users must reach the daemon's socket and their homes in the sandbox.
        ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
        recorder(tmp() + "/systemctl", "systemctl.log");
        // The launcher stand-in records its call, says the engine runs, then runs until the
        // test lets it end.
        std::string launcher = platform::paths::productFolder() + "/UpdateLauncher";
        writeFile(launcher, "#!/bin/sh\necho \"$*\" >> '" + tmp() +
                                "/launcher.log'\necho started\ni=0\nwhile [ ! -e '" + tmp() +
                                "/launcher.go' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                "i=$((i+1)); done\n");
        chmod(launcher.c_str(), 0755);
        environment().set("STOVARI_SYSTEMCTL", tmp() + "/systemctl");
        environment().set("NSS_WRAPPER_GROUP", tmp() + "/group");
        environment().set("NSS_WRAPPER_PASSWD", tmp() + "/passwd");
        wrapper_ = *wrapper;
    }
    void TearDown() override {
        // Whatever holds a call up goes first, so that nothing waits for it any more.
        for (pid_t holder : holders_) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        for (const auto& volume : volumes_) umount2(volume.c_str(), MNT_DETACH);
        if (outerNamespace_ >= 0) {
            EXPECT_EQ(setns(outerNamespace_, CLONE_NEWNS), 0) << strerror(errno);
            close(outerNamespace_);
        }
    }

    // The test's own mount namespace, for this thread and the processes it starts from now on
    // (the daemon among them): what the test mounts there, over system folders too, nobody
    // else sees, and it all goes when the test ends.
    bool enterOwnMountNamespace() {
        outerNamespace_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (outerNamespace_ < 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        testsupport::leaveOtherTestsMounts(tmp());
        return true;
    }

    // Users may let others into the file systems they mount (FUSE's user_allow_other), as an
    // administrator may set it up; only inside the test's own mount namespace.
    bool allowOtherInUsersFileSystems() {
        std::string conf = tmp() + "/fuse.conf";
        writeFile(conf, "user_allow_other\n");
        chmod(conf.c_str(), 0644);
        return mount(conf.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr) == 0;
    }

    // The fixture's users also in the system's password database, for setuid programs (which
    // ignore nss_wrapper); only inside the test's own mount namespace.
    bool addUsersToSystemDatabase() {
        std::string file = tmp() + "/system-passwd";
        std::string users = passwd_.substr(passwd_.find('\n') + 1);  // all but root
        writeFile(file, readFile("/etc/passwd") + users);
        chmod(file.c_str(), 0644);
        return mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    }

    // A script that appends its arguments, one line a call, to <tmp>/<log>.
    void recorder(const std::string& path, const std::string& log) {
        writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + tmp() + "/" + log + "'\n");
        chmod(path.c_str(), 0755);
    }

    // A user of the fixture database, with the agent preferences and settings given. An
    // unlisted one is known by name and id but never listed, as a directory service's user.
    void addUser(const User& user, const platform::Value& preferences,
                 const platform::Value& settings, bool listed = true) {
        std::string home = tmp() + "/users/" + user.name;
        (listed ? passwd_ : unlisted_) +=
            user.name + ":x:" + std::to_string(user.uid) + ":100::" + home + ":/bin/sh\n";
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
        if (!unlisted_.empty()) {
            writeFile(tmp() + "/unlisted-passwd", unlisted_);
            environment().set("STOVARI_UNLISTED_PASSWD", tmp() + "/unlisted-passwd");
            environment().set("NSS_WRAPPER_MODULE_SO_PATH", STOVARI_UNLISTED_NSS);
            environment().set("NSS_WRAPPER_MODULE_FN_PREFIX", "unlisted");
        }
        environment().set("LD_PRELOAD", wrapper_);
        std::string program = std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/stovari-daemon";
        std::fflush(nullptr);
        daemon_ = fork();
        if (daemon_ == 0) {
            int log = open((tmp() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            if (withoutPassRights_ && !testing_support::hidePassRights()) _exit(126);
            rlimit descriptors{std::min<rlim_t>(1024, descriptorLimit_), descriptorLimit_};
            if (descriptorLimit_ > 0 && setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(126);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        environment().unset("LD_PRELOAD");
        ASSERT_TRUE(waitUntil([] { return fs::exists(StVDaemonIPCConnector::portFilePath()); }))
            << readFile(tmp() + "/daemon.log");
        if (withoutPassRights_) {
            ASSERT_NE(readFile(tmp() + "/daemon.log").find("cannot make the socket refuse"),
                      std::string::npos);
        }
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

    // Takes on the user's ids (group 100), as that user's programs run.
    static bool becomeUser(uid_t user) {
        gid_t group = 100;
        return setgroups(1, &group) == 0 && setresgid(100, 100, 100) == 0 &&
               setresuid(user, user, user) == 0;
    }

    // What `body` gives when run by a process of the user.
    static std::string asUser(uid_t user, const std::function<std::string()>& body) {
        return testing_support::textInChild(
            [&] { return becomeUser(user) ? body() : std::string("(cannot become the user)"); });
    }

    // What `body` gives when run by a process of the user that then stays (holding whatever
    // the body left open) until the test ends.
    std::string holdAsUser(uid_t user, const std::function<std::string()>& body) {
        int pipe[2];
        if (::pipe(pipe) != 0) return "(no pipe)";
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            close(pipe[0]);
            if (!becomeUser(user)) _exit(2);
            std::string text = body();
            [[maybe_unused]] ssize_t written = write(pipe[1], text.data(), text.size());
            close(pipe[1]);
            for (;;) pause();
        }
        holders_.push_back(child);
        close(pipe[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        close(pipe[0]);
        return text;
    }

    // A file system at the folder (made when missing) whose program holds up its callers
    // (tests/helpers/StallingFuse.cpp; `stalls` is its option, none for the default: it never
    // answers a listing of its root or the flush of a file's close, and holds one file, "f";
    // `served` the folder that option takes, if any). Mounted by root, or by the user given,
    // who must own the folder. Its program is killed when the test ends, before the daemon is
    // stopped.
    bool mountStallingFileSystem(const std::string& folder, const char* stalls = nullptr,
                                 uid_t user = 0, const std::string& served = "") {
        if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
        fs::create_directories(folder);
        std::vector<const char*> arguments = {STOVARI_STALLING_FUSE};
        if (stalls != nullptr) arguments.push_back(stalls);
        if (!served.empty()) arguments.push_back(served.c_str());
        for (const char* option : {"-f", "-o", "allow_other"}) arguments.push_back(option);
        arguments.push_back(folder.c_str());
        arguments.push_back(nullptr);
        std::fflush(nullptr);
        pid_t server = fork();
        if (server == 0) {
            int log = open((tmp() + "/fuse.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            if (user != 0 && !becomeUser(user)) _exit(126);
            execv(STOVARI_STALLING_FUSE, const_cast<char* const*>(arguments.data()));
            _exit(127);
        }
        holders_.push_back(server);
        volumes_.push_back(folder);
        // Mounted once the mount table shows it; the folder itself is never looked at.
        return waitUntil([&] {
                   if (waitpid(server, nullptr, WNOHANG) == server) {
                       holders_.pop_back();
                       return true;  // ended: told below
                   }
                   return occurrences(readFile("/proc/thread-self/mountinfo"), " " + folder + " ") >
                          0;
               }) &&
               occurrences(readFile("/proc/thread-self/mountinfo"), " " + folder + " ") > 0;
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
    std::string unlisted_;
    std::string wrapper_;
    // The daemon runs as on a kernel before Linux 6.16, without SO_PASSRIGHTS.
    bool withoutPassRights_ = false;
    // The daemon's hard limit of descriptors (its soft one at most 1024); 0: as the test's.
    rlim_t descriptorLimit_ = 0;
    int outerNamespace_ = -1;
    std::vector<std::string> volumes_;
    std::vector<pid_t> holders_;
    pid_t daemon_ = -1;
};

}  // namespace root_daemon_test
