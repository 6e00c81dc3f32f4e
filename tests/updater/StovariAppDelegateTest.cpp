#include "updater/StovariAppDelegate.h"

#include <QPushButton>
#include <functional>
#include <thread>

#include "UpdaterFixture.h"
#include "common/LocalMessages.h"
#include "common/LocalRequestServer.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/UDPServer.h"
#include "platform/SystemPaths.h"
#include "update/UpdateFixture.h"

namespace {

namespace fs = std::filesystem;
using Options = updater::StovariAppDelegate::Options;

class UpdaterTest : public UpdaterFixture {};

TEST_F(UpdaterTest, TheFetchersProgressIsShownAsItsMessagesSay) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching({"https://pages.stovari.test/pages/u.zip", false});
    auto socket = listener();
    ASSERT_TRUE(socket);
    EXPECT_EQ(readFile(tmp() + "/fetcher.args"),
              "https://pages.stovari.test/pages/u.zip " + *socket + " 0\n");
    UpdaterWindow& window = delegate->window();
    EXPECT_TRUE(window.isVisible());
    // Indeterminate until a percentage comes.
    EXPECT_EQ(window.progressBarIndicator()->maximum(), 0);

    send(*socket, "updateProgressBarMessage \"Downloading...\"");
    send(*socket, "updateProgressBar 45");
    ASSERT_TRUE(processEventsUntil([&] { return window.progressBarIndicator()->value() == 45; }));
    EXPECT_EQ(window.progressBarMessage()->text(), "Downloading...");
    EXPECT_EQ(window.progressBarIndicator()->maximum(), 100);

    // Wrong word counts are passed over; letters read as 0.
    send(*socket, "updateProgressBar");
    send(*socket, "updateProgressBar 50 60");
    send(*socket, "updateProgressBarMessage Two words");
    send(*socket, "updateProgressBar many");
    ASSERT_TRUE(processEventsUntil([&] { return window.progressBarIndicator()->value() == 0; }));
    EXPECT_EQ(window.progressBarMessage()->text(), "Downloading...");
    EXPECT_FALSE(quit);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(UpdaterTest, TheToolsOwnErrorsAreShownUnlessSilentAndEndIt) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* url;  // none: no "-url"
        bool silent;
        std::string text;
    };
    std::vector<Case> cases = {
        {"no fetcher", [&] { fs::remove(resources() + "/PackageFetcher"); }, "https://x.test/u.zip",
         false, "Stovari Update internal error. (Error code: -1)"},
        {"no launcher", [&] { fs::remove(resources() + "/UpdateLauncher"); },
         "https://x.test/u.zip", false, "Stovari Update internal error. (Error code: -2)"},
        {"no url", [] {}, nullptr, false, "Stovari Update internal error. (Error code: -3)"},
        {"no url, silent", [] {}, nullptr, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeProgram("PackageFetcher", "exit 0\n");
        writeProgram("UpdateLauncher", "exit 0\n");
        c.spoil();
        alerts.shown.clear();
        quit = false;
        auto delegate = makeDelegate();
        Options options;
        if (c.url) options.url = c.url;
        options.silentMode = c.silent;
        delegate->applicationDidFinishLaunching(options);
        EXPECT_TRUE(quit);
        if (c.text.empty()) {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0],
                      (RecordedAlerts::Alert{"Stovari Update error", c.text, "OK", ""}));
        }
        EXPECT_FALSE(delegate->window().isVisible());
    }
}

// A fetcher's error is an alert, or when silent a desktop notice that waits for nobody: a silent
// tool shows no window and ends by itself. Either way it ends with a failure.
TEST_F(UpdaterTest, AFetcherErrorIsAnAlertOrWhenSilentANoticeAndEndsTheTool) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "with a window");
        quit = false;
        alerts.shown.clear();
        alerts.notices.clear();
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching({"https://x.test/u.zip", silent});
        auto socket = listener();
        ASSERT_TRUE(socket);
        fs::remove(tmp() + "/fetcher.args");
        EXPECT_EQ(delegate->window().isVisible(), !silent);
        send(*socket, "showErrorAndExit \"Update file does not exist.\" \"Stovari Update error\"");
        ASSERT_TRUE(processEventsUntil([&] { return quit; }));
        EXPECT_EQ(delegate->exitStatus(), 1);
        const std::pair<std::string, std::string> told{"Stovari Update error",
                                                       "Update file does not exist."};
        if (silent) {
            EXPECT_TRUE(alerts.shown.empty());
            EXPECT_EQ(alerts.notices, decltype(alerts.notices){told});
        } else {
            EXPECT_TRUE(alerts.notices.empty());
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(std::make_pair(alerts.shown[0].label, alerts.shown[0].text), told);
        }
        kill(delegate->packageFetcherPID(), SIGKILL);
    }
}

// A fetcher that ends without a word about its download (killed, or failing before it could
// report) does not leave the tool waiting for good: the tool reports it and ends with a failure.
TEST_F(UpdaterTest, AFetcherThatEndsWithoutReportingIsReported) {
    struct Case {
        const char* name;
        std::string fetcher;
        std::string why;
    } cases[] = {
        {"a failure", "exit 4\n", "the download tool ended with status 4"},
        {"killed", "kill -9 $$\n", "the download tool ended abnormally"},
        {"no download", "exit 0\n", "the download tool ended before the update was downloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeProgram("PackageFetcher", c.fetcher);
        quit = false;
        alerts.notices.clear();
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching({"https://x.test/u.zip", true});
        ASSERT_TRUE(processEventsUntil([&] { return quit; }));
        EXPECT_EQ(delegate->exitStatus(), 1);
        EXPECT_TRUE(alerts.shown.empty());
        EXPECT_EQ(alerts.notices,
                  (decltype(alerts.notices){
                      {"Stovari Update error",
                       "The update could not be downloaded: " + c.why + ". (Error code: 2)"}}));
    }
}

TEST_F(UpdaterTest, CancellingAsksFirstThenStopsTheFetcher) {
    alerts.answers = {0, 0, 1};  // "No", "No", then "Yes"
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching({"https://x.test/u.zip", false});
    ASSERT_TRUE(listener());
    delegate->window().cancelButton()->click();
    EXPECT_FALSE(delegate->window().close());  // closing asks as well
    EXPECT_FALSE(quit);
    EXPECT_TRUE(delegate->window().isVisible());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[0],
              (RecordedAlerts::Alert{"Do you want to cancel update process?", "", "No", "Yes"}));
    delegate->window().cancelButton()->click();
    EXPECT_TRUE(quit);
    ASSERT_TRUE(processEventsUntil([&] { return fs::exists(tmp() + "/fetcher.signal"); }));
}

TEST_F(UpdaterTest, ACompleteDownloadIsHandedToTheDaemon) {
    fs::create_directories(platform::paths::systemSocketFolder());
    fs::create_directories(platform::paths::productRuntimeFolder());
    LocalRequestServer daemon;
    ASSERT_TRUE(daemon.setupLocalServer(platform::paths::systemSocketFolder() + "/daemon"));
    ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*daemon.getServerAddress()));
    std::optional<std::string> request;
    uid_t sender = 0;
    daemon.setCallbackOnReceiveData(
        [&](const std::optional<std::string>& text,
            const LocalRequestServer::Sender& from) -> std::optional<std::string> {
            request = text;
            sender = from.uid;
            daemon.stopServer();
            return LocalMessages::kUpdateStarted;
        });
    std::thread serving([&] { daemon.serve(); });

    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching({"https://x.test/u.zip", false});
    auto socket = listener();
    ASSERT_TRUE(socket);
    send(*socket, "runUpdateApplicationAndExit");
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));
    serving.join();
    EXPECT_EQ(request, std::to_string(getuid()));
    EXPECT_EQ(sender, getuid());
    EXPECT_TRUE(alerts.shown.empty());
}

// Without a daemon that answers, or with one that starts nothing, the tool ends after a bounded
// wait and says why, silent or not; it never stays, invisible, for good.
TEST_F(UpdaterTest, WhenTheDaemonDoesNotTakeTheUpdateTheToolEndsWithAnError) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: no daemon at all
        bool silent;
        std::string shown;  // the alert's text when not silent
    } cases[] = {
        {"no daemon", std::nullopt, true, ""},
        {"no daemon, not silent", std::nullopt, false,
         "The update cannot be installed. cannot read port number from file: "},
        {"busy", std::string(LocalMessages::kUpdateBusy), false,
         "The update cannot be installed. Another update is being installed. Please try again "
         "later."},
        {"no package", std::string("No update is installed: there is no update package."), false,
         "The update cannot be installed. No update is installed: there is no update package."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quit = false;
        alerts.shown.clear();
        fs::remove(StVDaemonIPCConnector::portFilePath());
        LocalRequestServer daemon;
        std::thread serving;
        if (c.answer) {
            fs::create_directories(platform::paths::systemSocketFolder());
            fs::create_directories(platform::paths::productRuntimeFolder());
            ASSERT_TRUE(daemon.setupLocalServer(platform::paths::systemSocketFolder() + "/daemon"));
            ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*daemon.getServerAddress()));
            daemon.setCallbackOnReceiveData(
                [&](const std::optional<std::string>&,
                    const LocalRequestServer::Sender&) -> std::optional<std::string> {
                    return *c.answer;
                });
            serving = std::thread([&] { daemon.serve(); });
        }
        {
            auto delegate = makeDelegate();
            delegate->setDaemonWait(std::chrono::milliseconds(1500));
            delegate->applicationDidFinishLaunching({"https://x.test/u.zip", c.silent});
            auto socket = listener();
            ASSERT_TRUE(socket);
            fs::remove(tmp() + "/fetcher.args");
            send(*socket, "runUpdateApplicationAndExit");
            ASSERT_TRUE(processEventsUntil([&] { return quit; }));
            kill(std::atoi(readFile(tmp() + "/fetcher.pid").c_str()), SIGKILL);
        }
        if (serving.joinable()) {
            daemon.stopServer();
            serving.join();
        }
        if (c.silent) {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0].label, "Stovari Update error");
            EXPECT_EQ(alerts.shown[0].text.rfind(c.shown, 0), 0u) << alerts.shown[0].text;
        }
    }
}

// The real fetcher against the test service: a missing package ends in the fetcher's error; an
// unreachable service, when silent, in a notice, and the tool ends by itself.
TEST_F(UpdaterTest, TheRealFetchersFailuresEndTheTool) {
    testsupport::TestServiceProcess service;
    ASSERT_TRUE(service.isRunning());
    trustTestService(home(), service);
    fs::remove(resources() + "/PackageFetcher");
    fs::create_symlink(std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/PackageFetcher",
                       resources() + "/PackageFetcher");
    struct Case {
        std::string url;
        bool silent;
        std::string text;  // its start
    } cases[] = {
        {pageURL(service, "status/404"), false,
         "Update file does not exist. \nThe server answered with status 404."},
        {"https://127.0.0.1:1/StovariUpdate.zip", true, "Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        quit = false;
        alerts.shown.clear();
        alerts.notices.clear();
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching({c.url, c.silent});
        ASSERT_TRUE(processEventsUntil([&] { return quit; }));
        EXPECT_EQ(delegate->exitStatus(), 1);
        EXPECT_EQ(delegate->window().progressBarMessage()->text(), "Connection failed.");
        std::vector<std::pair<std::string, std::string>> told = alerts.notices;
        for (const auto& alert : alerts.shown) told.emplace_back(alert.label, alert.text);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(c.silent ? alerts.notices.size() : alerts.shown.size(), 1u);
        EXPECT_EQ(told[0].first, "Stovari Update error");
        EXPECT_EQ(told[0].second.rfind(c.text, 0), 0u) << told[0].second;
    }
}

}  // namespace
