// A "stovari://auto-update" link, end to end as shipped: the tray's link handler starts the
// silent update tool, whose fetcher downloads the published package from the test service, the
// root daemon starts the real update launcher, and the launcher runs the package's setup engine
// only for a release newer than the installed one. Everything runs as root in the sandbox.

#include "RootDaemonFixture.h"
#include "support/ManualMainQueue.h"
#include "tray/STVURLNotificationHandler.h"
#include "update/ReleaseNumber.h"
#include "update/UpdateFixture.h"

namespace {

using namespace root_daemon_test;
using platform::Value;

std::string program(const std::string& name) {
    return std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/" + name;
}

class UpdateByLinkTest : public RootDaemonTest {
  protected:
    // A package of the release: the real setup engine, its archive whose one action leaves
    // "installed-<release>" in the sandbox, and the release's name at the top.
    std::string makePackage(const std::string& release, bool withEngine = true) {
        std::string folder = tmp() + "/package-" + release, payload = folder + "-payload";
        fs::remove_all(folder);
        fs::remove(folder + ".zip");
        writeFile(payload + "/mark.sh",
                  "echo " + release + " > \"$STOVARI_ROOT/installed-" + release + "\"\n");
        writeFile(
            payload + "/InstallerActions.xml",
            *platform::plist::toXml(Value::array({Value::array({"runScript", "mark.sh", "YES"})})));
        fs::create_directories(folder);
        if (withEngine) fs::copy_file(program("SetupEngine"), folder + "/SetupEngine");
        writeFile(folder + "/Release", release + "\n");
        zip(payload, folder + "/InstallerArchive.zip");
        zip(folder, tmp() + "/package-" + release + ".zip");
        return readFile(tmp() + "/package-" + release + ".zip");
    }
    static void zip(const std::string& folder, const std::string& archive) {
        platform::PrivilegedRunner::Options options;
        options.workingFolder = folder;
        auto zipped =
            platform::PrivilegedRunner::run({"/usr/bin/zip", "-q", "-r", archive, "."}, options);
        ASSERT_TRUE(zipped.succeeded()) << zipped.error;
    }
    // The product as installed: release 1.0.2, the real launcher, and the key's public half as
    // the one packages must be signed with.
    void installRelease102Trusting(const TestSigningKey& key) {
        std::string keyFile = root() + "/usr/share/stovari/" + UpdatePaths::kDefaultPublicKeyName;
        writeFile(keyFile, key.publicKeyPEM());
        chmod(keyFile.c_str(), 0644);
        writeFile(ReleaseNumber::recordPath(), "1.0.2\n");
        chmod(ReleaseNumber::recordPath().c_str(), 0644);
        std::string launcher = platform::paths::productFolder() + "/UpdateLauncher";
        fs::remove(launcher);
        fs::copy_file(program("UpdateLauncher"), launcher);
    }
    void publish(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(service.publishPage(name, bytes)) << name;
    }

    // Waits (bounded) for the program to end; its exit status, or -1.
    static int waitFor(pid_t pid) {
        int status = 0;
        auto limit = std::chrono::steady_clock::now() + 60s;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testsupport::TestServiceProcess service;
};

TEST_F(UpdateByLinkTest, ALinkBringsOnlyAReleaseNewerThanTheInstalledOne) {
    ASSERT_TRUE(service.isRunning());
    trustTestService(home(), service);
    TestSigningKey key;
    installRelease102Trusting(key);
    for (const std::string release : {"1.0.1", "1.0.3"}) {
        std::string package = makePackage(release);
        publish("Stovari-" + release + ".zip", package);
        publish("Stovari-" + release + ".zip.sig", key.sign(package));
    }
    startDaemon();

    testsupport::ManualMainQueue queue;
    std::vector<pid_t> updaters;
    STVURLNotificationHandler::Environment links;
    links.mainQueue = &queue;
    links.webSiteURL = "https://www.example.test";
    links.downloadURL = pageURL(service, "");
    links.updateToolPath = program("StovariUpdater");
    links.startProgram = [&](const std::vector<std::string>& argv) {
        std::vector<char*> arguments;
        for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(arguments[0], arguments.data());
            _exit(127);
        }
        updaters.push_back(pid);
        return pid > 0;
    };
    environment().set("QT_QPA_PLATFORM", "offscreen");
    STVURLNotificationHandler handler(links);

    // The older release, still published and signed: fetched and handed to root, never run.
    handler.addRequest("stovari://auto-update/?file=Stovari-1.0.1.zip");
    queue.runQueued();
    ASSERT_EQ(updaters.size(), 1u);
    EXPECT_EQ(waitFor(updaters[0]), 1) << "the refusal is a failure of the update";
    ASSERT_TRUE(waitUntil([&] {
        return readFile(tmp() + "/daemon.log")
                   .find("release 1.0.1 is not newer than the installed release 1.0.2") !=
               std::string::npos;
    })) << readFile(tmp() + "/daemon.log");
    EXPECT_FALSE(fs::exists(tmp() + "/root/installed-1.0.1"));

    // The newer one is installed and recorded.
    handler.addRequest("stovari://auto-update/?file=Stovari-1.0.3.zip");
    queue.runQueued();
    ASSERT_EQ(updaters.size(), 2u);
    EXPECT_EQ(waitFor(updaters[1]), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(ReleaseNumber::recordPath()) == "1.0.3\n"; }))
        << readFile(tmp() + "/daemon.log");
    EXPECT_EQ(readFile(root() + "/installed-1.0.3"), "1.0.3\n");
    EXPECT_FALSE(fs::exists(root() + "/installed-1.0.1"));
}

// Any local user may keep an old signed package, or one signed by somebody else, or one without
// a setup program, and ask root to install it from his own download folder: the launcher
// refuses each, and the user who asked is told why.
TEST_F(UpdateByLinkTest, RefusedPackagesAreToldToTheUserWhoAsked) {
    TestSigningKey key, otherKey;
    installRelease102Trusting(key);
    addUser({"mallory", 5007}, Value::dictionary({}), Value::dictionary({}));
    startDaemon();
    struct Case {
        std::string release;
        bool withEngine;
        TestSigningKey* signer;
        std::string answer;
    } cases[] = {
        {"1.0.1", true, &key,
         "The update brings release 1.0.1, which is not newer than the installed release 1.0.2, "
         "so it was not installed."},
        {"1.0.3", true, &otherKey, "The update is not signed by Stovari, so it was not installed."},
        {"1.0.3", false, &key,
         "The update package holds no setup program, so it was not installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string package = makePackage(c.release, c.withEngine);
        std::string folder = homeOf("mallory") + "/.cache/stovari/update/";
        writeFile(folder + "StovariUpdate.zip", package);
        writeFile(folder + "StovariUpdate.zip.sig", c.signer->sign(package));
        for (const char* name : {"StovariUpdate.zip", "StovariUpdate.zip.sig"})
            ASSERT_EQ(chown((folder + name).c_str(), 5007, 100), 0);
        std::string answer;
        // The previous launcher may still be on its way out.
        ASSERT_TRUE(waitUntil([&] {
            answer = requestUpdate(5007);
            return answer != "Another update is being installed. Please try again later.";
        }));
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_FALSE(fs::exists(root() + "/installed-1.0.1"));
    EXPECT_FALSE(fs::exists(root() + "/installed-1.0.3"));
    EXPECT_EQ(readFile(ReleaseNumber::recordPath()), "1.0.2\n");
}

// The silent update tool as the tray starts it, with no root daemon to hand the download to:
// it ends after its bounded wait, with the error in its log.
TEST_F(UpdateByLinkTest, TheSilentUpdateToolEndsWhenTheDaemonCannotBeReached) {
    ASSERT_TRUE(service.isRunning());
    trustTestService(home(), service);
    publish("Stovari.zip", "package");
    publish("Stovari.zip.sig", "signature");
    environment().set("QT_QPA_PLATFORM", "offscreen");
    std::string log = tmp() + "/updater.log";
    std::fflush(nullptr);
    pid_t updater = fork();
    if (updater == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDERR_FILENO);
        std::string tool = program("StovariUpdater"), url = pageURL(service, "Stovari.zip");
        execl(tool.c_str(), tool.c_str(), "-url", url.c_str(), "-silentMode", "true",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_NE(waitFor(updater), -1) << "still running";
    EXPECT_NE(readFile(log).find("Update Tool error - The Stovari daemon, which installs updates, "
                                 "is not running: the file " +
                                 StVDaemonIPCConnector::portFilePath() +
                                 " that names its sockets could not be read."),
              std::string::npos)
        << readFile(log);
}

}  // namespace
