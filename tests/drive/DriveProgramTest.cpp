// The drive program (sDrive) as built, on a bus of the test's own with a scripted agent and a
// stand-in notification server, against the local test service: it mounts while the agent
// reports a login, shows and hides its desktop link, follows the agent's death and return,
// asks to restore an unmount from outside, and ends unmounted. Skipped where FUSE mounts
// cannot be made.
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "TestEnvironment.h"
#include "agent/client/Base64.h"
#include "agent/client/STVCertificateRepository.h"
#include "agent/client/STVClientImpl.h"
#include "agent/client/STVClientRepositoryKeyChainImpl.h"
#include "agent/client/STVKeychainSettings.h"
#include "agent/client/STVNetworkTool.h"
#include "common/ApplicationsPaths.h"
#include "common/STVAppSupport.h"
#include "connector/DesktopNotifications.h"
#include "drive/DriveDesktopBus.h"
#include "drive/STVFinderIntegrationTools.h"
#include "integration/AgentProcess.h"
#include "integration/ServiceFixture.h"
#include "pane/ScriptedAgent.h"
#include "platform/FileContents.h"
#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"
#include "support/MountedDrive.h"
#include "support/PrivateSessionBus.h"
#include "support/StandInLoginManager.h"
#include "support/TestPKCS12.h"

namespace {

using platform::Value;
using testing_support::eventually;
using testsupport::MountedDrive;

constexpr const char* kNotifications = "org.freedesktop.Notifications";

// Stands in for the desktop's notification server: records each notice and answers with an
// action when the test says so.
class NotificationServer {
  public:
    // `actions` is a flat list of pairs, each a key followed by the label shown to the user.
    // {"restore", "Restore", "no", "No"} is two buttons, and `invoke()` sends back the key, not
    // the label.
    struct Notice {
        std::uint32_t id;
        std::string summary, body;
        std::vector<std::string> actions;
    };

    // The method and the signal are registered before the event loop starts. A test therefore
    // builds the server before it starts the drive, so that the first notice already finds someone
    // to answer it.
    explicit NotificationServer(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
        connection_->requestName(kNotifications);
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
        // The parameter list has to match the desktop's Notify call type for type, or the call is
        // not delivered here. Only the summary, body and actions are kept. The id of a notice to
        // replace is ignored, so each call adds an entry and the tests can count notices.
        object_->registerMethod("Notify")
            .onInterface(kNotifications)
            .implementedAs([this](const std::string&, const uint32_t&, const std::string&,
                                  const std::string& summary, const std::string& body,
                                  const std::vector<std::string>& actions,
                                  const std::map<std::string, sdbus::Variant>&,
                                  const int32_t&) -> uint32_t {
                // Handlers run on the connection's event loop thread while the test reads
                // `notices()` from its own, so both sides take the lock.
                std::lock_guard lock(mutex_);
                // The id is raised before use: the first notice gets 1 and the second 2. Zero is
                // never handed out first, since the protocol does not allow it as an id.
                notices_.push_back({++lastId_, summary, body, actions});
                return lastId_;
            });
        object_->registerSignal("ActionInvoked")
            .onInterface(kNotifications)
            .withParameters<uint32_t, std::string>();
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    // Stopping the loop in the destructor's body ends the handlers before the mutex and the list
    // they use are destroyed.
    ~NotificationServer() { connection_->leaveEventLoop(); }

    // Returns a copy, so the caller can look through it without the lock while further notices
    // arrive.
    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    void invoke(std::uint32_t id, const std::string& action) {
        object_->emitSignal("ActionInvoked").onInterface(kNotifications).withArguments(id, action);
    }

  private:
    // Declared before `object_`, so that the object is destroyed first, while its connection still
    // exists.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
    std::uint32_t lastId_ = 0;
};

// Fixture that gives each test a session bus, a service with one file, a stored login and the
// drive's paths. The drive itself is not started here: each test first sets up the agent, and
// whatever else the drive should find, then calls `startDrive()`.
class DriveProgramTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        // Skipping returns from here and the test body does not run, but `TearDown()` still does,
        // with `drive` null and `mountPoint` empty.
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        ASSERT_FALSE(bus.address().empty());
        environment().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        ASSERT_TRUE(service.isRunning());
        // The client id "c1" ties the setup together: the device and the file belong to it, and
        // `storeLogin()` issues the identity and stores the client record under the same id.
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", "drive-1"},
                         {"name", "(s:) drive"},
                         {"type", "WINDOWS_SYSTEM"}});
        Base64::Bytes bytes{'h', 'i'};
        service.command({{"command", "putFile"},
                         {"clientId", "c1"},
                         {"deviceId", "drive-1"},
                         {"path", "/hello.txt"},
                         {"data", Base64::base64Encoding(bytes)}});
        // A failed ASSERT inside either helper returns from that helper only. gtest still sees the
        // fatal failure and does not run the test body.
        writeServicePreferences();
        storeLogin();
        mountPoint = *ApplicationsPaths::stodrivePath();
        desktopLink = *ApplicationsPaths::stodriveDesktopShortcutPath();
    }

    // The agent finds the service through its preferences; so does the drive.
    void writeServicePreferences() {
        auto settings = service_testing::settingsFor(service);
        Value::Dictionary connectTo;
        for (const auto& [host, target] : settings.connectTo) connectTo.emplace(host, target);
        Value preferences(
            Value::Dictionary{{STVNetworkTool::kSMSServerURLKey, Value(settings.smsServerURL)},
                              {STVNetworkTool::kTSMSServerURLKey, Value(settings.tsmsServerURL)},
                              {STVNetworkTool::kIOServerURLKey, Value(settings.ioServerURL)},
                              {STVNetworkTool::kExtraCAFileKey, Value(settings.extraCAFile)},
                              {STVNetworkTool::kConnectToKey, Value(connectTo)}});
        std::string folder = *platform::paths::userPreferences();
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(platform::files::replaceContents(folder + "/com.stovari.StovariAgent.plist",
                                                     *platform::plist::toXml(preferences)));
    }

    // The login as the agent keeps it: the client record and its identity in the keychain.
    void storeLogin() {
        auto identity = service.issueClient("c1");
        // The same pass phrase both seals the PKCS#12 data and opens it again in the repository,
        // so the two uses must stay in step.
        const std::string passPhrase = STVKeychainSettings::certificatePassPhrase();
        ASSERT_TRUE(STVCertificateRepository().storeIdentityFromPKCS12Data(
            testsupport::pkcs12Of(*identity, passPhrase), passPhrase, nullptr));
        ASSERT_TRUE(STVClientRepositoryKeyChainImpl().storeClient(
            STVClientImpl::create(platform::paths::currentUserName(), "c1", "account-1")));
    }

    // Gives `connectionStatus` its answer before returning, so call this before `startDrive()`. In
    // these tests 2 makes the drive mount and 0 makes it unmount. The caller owns the agent and
    // must stop an earlier one before assigning a new one, because the new one is built before the
    // old one is destroyed.
    std::unique_ptr<panetesting::ScriptedAgent> startAgent(int status) {
        auto agent = std::make_unique<panetesting::ScriptedAgent>(
            bus.address(), platform::paths::currentUserName(), 0);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(agent->isServing());
        agent->answer("connectionStatus", {Value(status)});
        return agent;
    }

    // With STOVARI_BUILD_DIR unset the program is ./src/sDrive, relative to the working directory.
    // A second call replaces the earlier `ChildProcess`, so wait for that one to exit first.
    void startDrive() {
        const char* build = std::getenv("STOVARI_BUILD_DIR");
        drive = std::make_unique<testing_support::ChildProcess>(std::string(build ? build : ".") +
                                                                "/src/sDrive");
    }

    bool mounted() const { return MountedDrive::isMounted(mountPoint); }
    // Counts every mount on the folder, where `mounted()` only says yes or no. Each stacked mount
    // has its own line in mountinfo, and the fifth field is the mount point: "36 35 0:50 / /tmp/d
    // rw" yields "/tmp/d". The kernel escapes spaces there, so the comparison needs a path without
    // them.
    int mountsOnTheFolder() const {
        std::ifstream table("/proc/self/mountinfo");
        int count = 0;
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point == mountPoint) ++count;
        }
        return count;
    }
    // With the error code overload, a mount whose program is gone gives false instead of throwing,
    // so `eventually()` can go on polling.
    bool listsTheServiceFiles() const {
        std::error_code error;
        return std::filesystem::exists(mountPoint + "/hello.txt", error);
    }
    // Reads the link itself without following it, so it is true even when nothing is mounted at
    // the target. A missing link yields an empty path, which does not match.
    bool hasDesktopLink() const {
        std::error_code error;
        return std::filesystem::read_symlink(desktopLink, error) == mountPoint;
    }
    // Returns the whole file, so comparing it with `bookmarkLine()` also shows that there is no
    // second or leftover entry.
    std::string bookmarks() const {
        return readFile(STVFinderIntegrationTools::gtkBookmarksPath());
    }
    // Labelled with the drive's name, as on the desktop.
    std::string bookmarkLine() const { return "file://" + mountPoint + " (s) Drive\n"; }
    // Says, as the settings window does, that "HideDesktopItem" changed.
    void changeHideDesktopItem(bool hide) {
        // The setting is stored before the signal goes out, because the signal carries no value
        // and the drive has to read the new one.
        STVAppSupport().writeKey("HideDesktopItem", Value(hide));
        auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
        auto object = sdbus::createObject(*connection, kDesktopNotificationPath);
        object->emitSignal(kChangeStateSDriveDesktopIconNotification)
            .onInterface(kDesktopNotificationInterface);
    }
    // As a user would: a mount still busy with the drive's first look at it is tried again.
    void unmountFromOutside() {
        // fusermount3 prints nothing when it succeeds and a message when it fails, so empty output
        // counts as success. The last message is kept for the failure report.
        std::string said;
        ASSERT_TRUE(eventually([&] {
            said = testing_support::captureOutput({"fusermount3", "-u", mountPoint});
            return said.empty();
        })) << said;
    }
    // Gives no value when the drive is still running after 60 seconds or was ended by a signal.
    // Comparing the result with 0 therefore also requires that the drive handles SIGTERM and exits
    // by itself.
    std::optional<int> stopDrive() {
        drive->signal(SIGTERM);
        auto status = drive->waitForExit(std::chrono::seconds(60));
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }
    void TearDown() override {
        // The drive is stopped first so that it can unmount by itself. The lazy unmount below is
        // for a mount left behind, and detaches it even if it is busy or its program is dead.
        if (drive && !drive->hasExited()) stopDrive();
        if (mounted()) testing_support::captureOutput({"fusermount3", "-u", "-z", mountPoint});
    }

    // Members are destroyed in reverse order, so the drive goes before the service and the bus it
    // uses.
    testsupport::PrivateSessionBus bus;
    testsupport::TestServiceProcess service;
    std::string mountPoint;
    std::string desktopLink;
    std::unique_ptr<testing_support::ChildProcess> drive;
};

TEST_F(DriveProgramTest, MountsWhileTheAgentReportsALoginAndFollowsTheAgent) {
    auto agent = startAgent(2);
    startDrive();
    ASSERT_TRUE(eventually([&] { return mounted(); })) << "the drive did not mount";
    EXPECT_TRUE(eventually([&] { return listsTheServiceFiles(); }));
    EXPECT_TRUE(eventually([&] { return hasDesktopLink() && bookmarks() == bookmarkLine(); }))
        << bookmarks();

    changeHideDesktopItem(true);
    EXPECT_TRUE(eventually([&] { return !hasDesktopLink(); }));
    changeHideDesktopItem(false);
    EXPECT_TRUE(eventually([&] { return hasDesktopLink(); }));

    // The agent ends: unmounted, and the signs of the mount go with it.
    agent->stop();
    EXPECT_TRUE(eventually([&] { return !mounted(); }));
    EXPECT_TRUE(eventually([&] { return !hasDesktopLink() && bookmarks().empty(); }));

    // It comes back logged in.
    agent = startAgent(2);
    // Posted only after `startAgent()` has set the answer, so a drive that asks on this notice
    // learns of the login.
    agent->post(kIDaemonConnectionBecomeAvailableNotification);
    ASSERT_TRUE(eventually([&] { return mounted(); }));
    EXPECT_TRUE(eventually([&] { return listsTheServiceFiles(); }));

    // Logging in again changes nothing; logging out unmounts.
    agent->answer("connectionStatus", {Value(1)});
    // Nothing waits between these posts, so the drive may ask only after the answer has moved on,
    // even to 0. Just the final state is checked.
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    agent->answer("connectionStatus", {Value(2)});
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    agent->answer("connectionStatus", {Value(0)});
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    EXPECT_TRUE(eventually([&] { return !mounted(); }));

    agent->answer("connectionStatus", {Value(2)});
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    ASSERT_TRUE(eventually([&] { return mounted(); }));
    // Exactly one: mounting again must not stack on an earlier mount.
    EXPECT_EQ(mountsOnTheFolder(), 1);

    // The checks after this do not poll: once the process has exited, all its clearing up must be
    // done.
    EXPECT_EQ(stopDrive(), 0);
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(hasDesktopLink());
    EXPECT_EQ(bookmarks(), "");
}

TEST_F(DriveProgramTest, AnUnmountFromOutsideAsksWhetherToRestore) {
    // On the bus before the drive starts, so that the notice about the unmount has a receiver.
    NotificationServer notifications(bus.address());
    auto agent = startAgent(2);
    startDrive();
    ASSERT_TRUE(eventually([&] { return mounted(); }));

    unmountFromOutside();
    ASSERT_TRUE(eventually([&] { return notifications.notices().size() == 1; }));
    auto notice = notifications.notices().front();
    EXPECT_EQ(notice.summary, "The Stovari (s) Drive was unmounted.");
    EXPECT_EQ(notice.body, "To restore access, click Restore");
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"restore", "Restore", "no", "No"}));
    EXPECT_TRUE(eventually([&] { return !hasDesktopLink() && bookmarks().empty(); }));

    notifications.invoke(notice.id, "restore");
    ASSERT_TRUE(eventually([&] { return mounted(); }));
    EXPECT_TRUE(eventually([&] { return listsTheServiceFiles(); }));

    // "No": the drive stays unmounted and ends.
    unmountFromOutside();
    ASSERT_TRUE(eventually([&] { return notifications.notices().size() == 2; }));
    notifications.invoke(notifications.notices().back().id, "no");
    // No signal is sent here: the drive has to end by itself, with status 0, because of the
    // answer.
    auto status = drive->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(mounted());
}

TEST_F(DriveProgramTest, StaleAndStackedMountsAreRemovedBeforeMounting) {
    // Two mounts stacked on the drive's folder; the program behind the upper one is gone.
    std::filesystem::create_directories(tmp() + "/lower");
    std::filesystem::create_directories(tmp() + "/upper");
    std::filesystem::create_directories(mountPoint);
    MountedDrive lower(service, tmp() + "/lower", mountPoint);
    if (!lower.mounted()) GTEST_SKIP() << lower.why();
    // The lower mount must serve files before the upper one covers it, since paths then lead to
    // the topmost mount only.
    ASSERT_TRUE(eventually([&] { return listsTheServiceFiles(); }));
    MountedDrive upper(service, tmp() + "/upper", mountPoint);
    ASSERT_TRUE(eventually([&] { return mountsOnTheFolder() == 2; }));
    // SIGKILL leaves no chance to unmount, so the dead mount stays in the table on top of the live
    // one.
    kill(upper.pid(), SIGKILL);

    auto agent = startAgent(2);
    startDrive();
    ASSERT_TRUE(eventually([&] { return mountsOnTheFolder() == 1 && listsTheServiceFiles(); }));
    EXPECT_EQ(stopDrive(), 0);
    // Zero shows that neither earlier mount was left beneath the drive's own.
    EXPECT_EQ(mountsOnTheFolder(), 0);
}

TEST_F(DriveProgramTest, AStartAfterACrashRemovesTheDeadMountAndItsSigns) {
    auto agent = startAgent(2);
    startDrive();
    ASSERT_TRUE(eventually([&] { return mounted() && hasDesktopLink(); }));
    ASSERT_TRUE(eventually([&] { return bookmarks() == bookmarkLine(); }));
    // SIGKILL cannot be caught, so the mount, the link and the bookmark all stay behind for the
    // next start to deal with.
    drive->signal(SIGKILL);
    drive->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(mounted());

    // Started again while nobody is logged in: nothing is mounted, nothing points at it.
    agent->answer("connectionStatus", {Value(0)});
    startDrive();
    EXPECT_TRUE(eventually([&] { return mountsOnTheFolder() == 0; }));
    EXPECT_TRUE(eventually([&] { return !hasDesktopLink() && bookmarks().empty(); }));
    EXPECT_EQ(stopDrive(), 0);
}

TEST_F(DriveProgramTest, PowerOffUnmountsBeforeTheLoginManagerGoesOn) {
    testsupport::PrivateSessionBus systemBus;
    testsupport::StandInLoginManager manager(systemBus.address());
    // Set before `startDrive()`, so that the drive looks for the login manager on this bus and not
    // on the machine's own.
    environment().set("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address());
    auto agent = startAgent(2);
    startDrive();
    // Waiting for the lock matters: if it had not been taken yet, the wait for an empty `held()`
    // below would pass at once and prove nothing.
    ASSERT_TRUE(eventually([&] { return mounted() && manager.held().size() == 1; }));

    // The manager goes on once the drive's lock is gone: by then nothing is mounted.
    manager.announce("PrepareForShutdown", true);
    ASSERT_TRUE(eventually([&] { return manager.held().empty(); }));
    // Checked once, without polling, because the unmount has to come before the lock is released.
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(hasDesktopLink());

    // Until the program ends, a login reported again mounts nothing.
    const auto asked = agent->calls("connectionStatus").size();
    agent->post(kIDaemonConnectionConnectionStatusChangedNotification);
    ASSERT_TRUE(eventually([&] { return agent->calls("connectionStatus").size() > asked; }));
    EXPECT_FALSE(mounted());
    EXPECT_EQ(stopDrive(), 0);
}

}  // namespace
