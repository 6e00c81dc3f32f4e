#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "RootDaemonFixture.h"
#include "common/LocalDatagram.h"
#include "common/UDPServer.h"
#include "platform/FileDescriptor.h"

namespace {

using namespace root_daemon_test;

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
    std::string frank = "start --no-block stovari-agent@5006.service";
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(log), frank) >= 2; }));
    // dave's session runs his agent: one the daemon may have left from before is stopped, as
    // are those an earlier release started under a name.
    EXPECT_EQ(distinctLines(readFile(log)),
              (std::set<std::string>{"stop --no-block stovari-agent@*[!0-9]*.service",
                                     "start --no-block stovari-agent@5001.service", frank,
                                     "stop --no-block stovari-agent@5004.service"}));
}

// When a user logs in, the agent the daemon ran for the time without a session is stopped
// (the session runs its own) and not started again while the session lasts.
TEST_F(RootDaemonTest, AnAgentStartedWithoutASessionIsStoppedWhenTheUserLogsIn) {
    using platform::Value;
    Value keep = Value::dictionary({{"KeepAlive", true}, {"RunAtLoad", true}});
    Value loggedIn = Value::dictionary({{"LoggedIn", "Yes"}});
    addUser({"alice", 5001}, loggedIn, keep);
    addUser({"frank", 5006}, loggedIn, keep);
    startDaemon();
    std::string log = tmp() + "/systemctl.log";
    std::string alice = "start --no-block stovari-agent@5001.service";
    std::string frank = "start --no-block stovari-agent@5006.service";
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(log), alice) >= 1; }));
    EXPECT_EQ(occurrences(readFile(log), "stop --no-block stovari-agent@5"), 0u);

    addSession("alice");
    std::string stop = "stop --no-block stovari-agent@5001.service";
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(log), stop) >= 1; }));
    // Two more ticks (frank's starts tell them): alice is neither started nor stopped again.
    size_t starts = occurrences(readFile(log), alice);
    size_t ticks = occurrences(readFile(log), frank);
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(log), frank) >= ticks + 2; }));
    EXPECT_EQ(occurrences(readFile(log), alice), starts);
    EXPECT_EQ(occurrences(readFile(log), stop), 1u);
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

// The item of mallory's that was moved aside in the volume: a name of his prefix that is not
// one of those he made beforehand; "" when there is none.
std::string movedAside(const std::string& volume, const std::set<std::string>& hisOwn) {
    for (const auto& item : fs::directory_iterator(volume)) {
        std::string name = item.path().filename();
        if (name.rfind(".stovari-moved-aside-uid-5007", 0) == 0 && hisOwn.count(name) == 0)
            return item.path();
    }
    return "";
}

// A shared data disk whose top everybody may write: mallory came first and put his own item
// where the volumes' folder goes. Asked by bob, the daemon puts root's shared folder there; what
// mallory made is moved aside whole, never removed, to a name he could not take beforehand, and
// nothing is followed through a link.
TEST_F(RootDaemonTest, AUsersItemInTheSharedFolderPlaceIsMovedAsideForRoots) {
    if (!enterOwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own here";
    platform::Value none = platform::Value::dictionary({});
    addUser({"bob", 5002}, none, none);
    addUser({"mallory", 5007}, none, none);
    startDaemon();
    // /mnt is the test's own, so that the volume shows as a device to every user.
    ASSERT_TRUE(mountVolume("/mnt"));
    std::string volume = "/mnt/Shared", folder = volume + "/.stovari";
    ASSERT_TRUE(mountVolume(volume, 01777));
    fs::create_directories(tmp() + "/target");
    auto hisFolder = [&] {
        if (mkdir(folder.c_str(), 01777) != 0 || chmod(folder.c_str(), 01777) != 0)
            return std::string("(no folder)");
        writeFile(folder + "/Stovari-Account-m.db", "his");
        return std::string("made");
    };
    // The names the item could be moved to, as far as he can tell.
    std::set<std::string> taken = {".stovari-moved-aside-uid-5007"};
    for (int n = 2; n <= 100; ++n)
        taken.insert(".stovari-moved-aside-uid-5007-" + std::to_string(n));
    struct Case {
        const char* name;
        std::function<std::string()> make;  // run as mallory
        std::string keptInside;             // a file of his that must still be in what he made
    } cases[] = {
        {"his folder, with a database in it", hisFolder, "/Stovari-Account-m.db"},
        {"a link of his to a folder elsewhere",
         [&] {
             return symlink((tmp() + "/target").c_str(), folder.c_str()) == 0 ? "made"
                                                                              : "(no link)";
         },
         ""},
        {"his folder, with the names to move it to taken",
         [&] {
             for (const auto& name : taken) {
                 if (mkdir((volume + "/" + name).c_str(), 0755) != 0) return std::string("(taken)");
             }
             return hisFolder();
         },
         "/Stovari-Account-m.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(asUser(5007, c.make), "made");
        EXPECT_EQ(requestFolder(folder, 5002), LocalMessages::kFolderCreated);
        struct stat made {};
        ASSERT_EQ(lstat(folder.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, 0u);
        EXPECT_EQ(made.st_mode & 07777, 01777u);
        std::string aside = movedAside(volume, taken);
        struct stat his {};
        EXPECT_EQ(lstat(aside.c_str(), &his), 0) << aside;
        EXPECT_EQ(his.st_uid, 5007u);
        if (!c.keptInside.empty()) {
            EXPECT_EQ(readFile(aside + c.keptInside), "his");
        }
        EXPECT_TRUE(fs::is_empty(tmp() + "/target"));
        // Root's folder stays, whoever asks next.
        EXPECT_EQ(requestFolder(folder, 5007), LocalMessages::kFolderCreated);
        ASSERT_EQ(lstat(folder.c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, 0u);
        fs::remove_all(folder);
        fs::remove_all(aside);
    }
}

// A user's folder on a disk whose top is his, or where nobody else may write, is his to keep:
// another user's request moves nothing, and his own is answered as done.
TEST_F(RootDaemonTest, AUsersOwnFolderOnHisOwnDiskIsKeptForHim) {
    if (!enterOwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own here";
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    addUser({"bob", 5002}, none, none);
    startDaemon();
    ASSERT_TRUE(mountVolume("/mnt"));
    struct Case {
        const char* name;
        mode_t top;
        uid_t topOwner;
    } cases[] = {
        {"his disk, closed to others' writes", 0755, 5002},
        {"his disk, open to everybody's", 01777, 5002},
        {"root's disk, closed to users' writes", 0755, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string volume = "/mnt/Data", folder = volume + "/.stovari";
        ASSERT_TRUE(mountVolume(volume, c.top));
        ASSERT_EQ(chown(volume.c_str(), c.topOwner, 100), 0);
        writeFile(folder + "/Stovari-Account-b.db", "his");
        ASSERT_EQ(chown(folder.c_str(), 5002, 100), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);

        EXPECT_EQ(requestFolder(folder, 5001),
                  "The folder " + folder + " is not created: it belongs to user 5002");
        EXPECT_EQ(requestFolder(folder, 5002), LocalMessages::kFolderCreated);
        struct stat kept {};
        ASSERT_EQ(lstat(folder.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_uid, 5002u);
        EXPECT_EQ(kept.st_mode & 07777, 0700u);
        EXPECT_EQ(readFile(folder + "/Stovari-Account-b.db"), "his");
        EXPECT_EQ(std::distance(fs::directory_iterator(volume), fs::directory_iterator()), 1);
        ASSERT_EQ(umount2(volume.c_str(), MNT_DETACH), 0);
        volumes_.pop_back();
    }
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

// A user binds his socket in his own folder, puts a link to a socket only root may write to in
// its place and asks for a folder: the daemon's answer must not reach root's socket (where it
// would arrive with uid 0). A marker sent to that socket afterwards is the first thing it gets.
TEST_F(RootDaemonTest, AnAnswerNeverReachesAnotherSocketThroughALink) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"mallory", 5007}, none, none);
    startDaemon();
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> received;
    UDPServer rootOnly;
    ASSERT_TRUE(rootOnly.setupLocalServer());
    rootOnly.setCallbackOnReceiveData(
        [&](const std::optional<std::string>& text, const UDPServer::Sender&) {
            std::lock_guard guard(lock);
            received.push_back(text.value_or(""));
            arrived.notify_all();
        });
    std::thread serving([&] { rootOnly.serve(); });

    std::string own = homeOf("mallory") + "/reply";
    std::string victim = *rootOnly.getServerAddress();
    std::string answer = asUser(5007, [&] {
        platform::FileDescriptor socket(LocalDatagram::openSocket());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, own.c_str(), own.size());
        if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            unlink(own.c_str()) != 0 || symlink(victim.c_str(), own.c_str()) != 0)
            return std::string("(no attack)");
        LocalDatagram::sendTo(socket.get(), "mkdir /srv/x/.stovari",
                              readFile(StVDaemonIPCConnector::portFilePath()));
        // Handled in order: once this is answered, the first one was too.
        StVDaemonIPCConnector connector;
        std::string error;
        if (!connector.connect() || connector.mkdir("/srv/y/.stovari", &error))
            return std::string("(no answer)");
        return error;
    });
    EXPECT_EQ(answer.rfind("The folder /srv/y/.stovari", 0), 0u) << answer;

    UDPClient marker;
    marker.setServerAddress(victim);
    ASSERT_TRUE(marker.sendMessage(std::string("marker")));
    {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, 30s, [&] { return !received.empty(); });
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.front(), "marker");
    }
    rootOnly.stopServer();
    serving.join();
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
    EXPECT_EQ(asUser(5001, [] { return sendToDaemon("5002"); }), "connection: sent");
    EXPECT_EQ(requestUpdate(5001), LocalMessages::kUpdateStarted);
    std::string log = tmp() + "/launcher.log";
    ASSERT_TRUE(waitUntil([&] { return !readFile(log).empty(); }));
    // Requests are handled in order: the refused one came first and started nothing.
    EXPECT_EQ(readFile(log), package + " -silentMode -realUserUID 5001\n");
}

// A flood of a user's requests starts one launcher; the rest are answered "busy", logged once.
// Another user's request is answered at once meanwhile: without a downloaded package he is told
// so and nothing starts.
TEST_F(RootDaemonTest, OneLauncherRunsAtATimeForAUserAndAMissingPackageIsTold) {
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
    EXPECT_NE(bobs.find("there is no update package of yours at " + homeOf("bob")),
              std::string::npos)
        << bobs;

    writeFile(tmp() + "/launcher.go", "");
    ASSERT_TRUE(waitUntil([&] {
        return requestUpdate(5001) != "Another update is being installed. Please try again later.";
    }));
    // The second one, for the request that found the first ended.
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(readFile(tmp() + "/launcher.log"), "-realUserUID") == 2; }));
    EXPECT_EQ(distinctLines(readFile(tmp() + "/launcher.log")),
              (std::set<std::string>{package + " -silentMode -realUserUID 5001"}));
    EXPECT_EQ(occurrences(readFile(tmp() + "/daemon.log"), "further update requests are answered"),
              1u);
}

// A user whose updates keep failing (packages not signed, say) cannot keep the machine's one
// update slot: after a few failures in a row he gets no launcher for a while, and the others'
// updates start. Each failure is told to him, in the launcher's words or by its exit status.
TEST_F(RootDaemonTest, AUserWhoseUpdatesKeepFailingCannotHoldTheSlot) {
    platform::Value none = platform::Value::dictionary({});
    addUser({"alice", 5001}, none, none);
    addUser({"mallory", 5007}, none, none);
    for (const char* user : {"alice", "mallory"}) {
        std::string package = homeOf(user) + "/.cache/stovari/update/StovariUpdate.zip";
        writeFile(package, "package");
        ASSERT_EQ(chown(package.c_str(), std::string(user) == "alice" ? 5001 : 5007, 100), 0);
    }
    // The launcher refuses mallory's packages, as it refuses one that is not signed, first in
    // its words, then twice without a word.
    std::string launcher = platform::paths::productFolder() + "/UpdateLauncher";
    writeFile(launcher,
              "#!/bin/sh\necho \"$*\" >> '" + tmp() +
                  "/launcher.log'\ncase \"$*\" in *5007*)\n"
                  "  [ -e '" +
                  tmp() +
                  "/refused' ] && exit 2\n"
                  "  touch '" +
                  tmp() +
                  "/refused'\n"
                  "  echo 'The update is not signed by Stovari, so it was not installed.'\n"
                  "  exit 2;;\nesac\necho started\n");
    startDaemon();

    std::vector<std::string> refusals;
    ASSERT_TRUE(waitUntil([&] {
        std::string answer = requestUpdate(5007);
        if (answer != "Another update is being installed. Please try again later.")
            refusals.push_back(answer);
        return refusals.size() == 4 || answer == LocalMessages::kUpdateStarted;
    }));
    const std::string ended =
        "The update could not be installed: the update launcher ended with "
        "status 2.";
    EXPECT_EQ(refusals,
              (std::vector<std::string>{
                  "The update is not signed by Stovari, so it was not installed.", ended, ended,
                  "No update is installed: the last 3 updates of user 5007 failed. Please try "
                  "again in a few minutes."}));
    EXPECT_EQ(requestUpdate(5001), LocalMessages::kUpdateStarted);
    ASSERT_TRUE(
        waitUntil([&] { return occurrences(readFile(tmp() + "/launcher.log"), "5001") == 1; }));
    EXPECT_EQ(occurrences(readFile(tmp() + "/launcher.log"), "5007"), 3u);
}

}  // namespace
