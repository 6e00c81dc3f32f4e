/*
 * Drives the update tool's delegate through whole runs: it starts a fetcher program, listens for
 * the fetcher's text messages, and then shows progress, reports an error or hands the finished
 * download to the root daemon. Most cases use small shell scripts as the fetcher and send the
 * messages themselves, while the last test runs the built fetcher against a test service. The
 * delegate works on the Qt event loop, so a test sends first and then processes events until the
 * expected state or the quit flag appears. Alerts and notices are recorded rather than shown, and
 * those records, like the quit flag, are shared by the passes of a loop and have to be reset
 * between them.
 */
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
    // The fetcher's command line carries the download address and then the address of the tool's
    // own listener, which is how the fetcher knows where its messages go.
    EXPECT_EQ(readFile(tmp() + "/fetcher.args"),
              "https://pages.stovari.test/pages/u.zip " + *socket + " 0\n");
    UpdaterWindow& window = delegate->window();
    EXPECT_TRUE(window.isVisible());
    // Indeterminate until a percentage comes.
    EXPECT_EQ(window.progressBarIndicator()->maximum(), 0);

    // The quotes hold a text together as one argument and are not part of what is shown.
    send(*socket, "updateProgressBarMessage \"Downloading...\"");
    send(*socket, "updateProgressBar 45");
    // Waits for the effect of the later message, so the text sent before it has been handled too
    // when it is checked below.
    ASSERT_TRUE(processEventsUntil([&] { return window.progressBarIndicator()->value() == 45; }));
    EXPECT_EQ(window.progressBarMessage()->text(), "Downloading...");
    // A maximum of 0 is Qt's endless busy display; the first percentage gives the bar a real range
    // of 100.
    EXPECT_EQ(window.progressBarIndicator()->maximum(), 100);

    // Wrong word counts are passed over; letters read as 0.
    send(*socket, "updateProgressBar");
    send(*socket, "updateProgressBar 50 60");
    // Without quotes this is two arguments where one is expected, so the label keeps
    // "Downloading...".
    send(*socket, "updateProgressBarMessage Two words");
    // Sent last as a marker: the bar going from 45 to 0 shows that the messages before it have
    // been dealt with, so the unchanged label means they were dropped and not merely late.
    send(*socket, "updateProgressBar many");
    ASSERT_TRUE(processEventsUntil([&] { return window.progressBarIndicator()->value() == 0; }));
    EXPECT_EQ(window.progressBarMessage()->text(), "Downloading...");
    EXPECT_FALSE(quit);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(UpdaterTest, TheToolsOwnErrorsAreShownUnlessSilentAndEndIt) {
    struct Case {
        const char* name;
        // Runs after both programs have been written, so a case breaks exactly one thing.
        std::function<void()> spoil;
        const char* url;  // none: no "-url"
        bool silent;
        // The alert's expected detail; empty means that no alert may appear.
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
        // Both programs are written again for each case, because an earlier case may have removed
        // one, and a missing fetcher would then hide the error under test.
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
        // No events are processed here: these errors are found during the launch call itself, so
        // the tool has already quit when it returns.
        EXPECT_TRUE(quit);
        if (c.text.empty()) {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0], (RecordedAlerts::Alert{"The update could not be started.",
                                                              c.text, "OK", ""}));
        }
        // Holds for the cases with an alert as well: the update window is not left on screen
        // behind the error.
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
        // Removes the recorded arguments once the address is known, so the next pass cannot pick
        // up the listener of a delegate that is gone.
        fs::remove(tmp() + "/fetcher.args");
        EXPECT_EQ(delegate->window().isVisible(), !silent);
        // The first line is the user's sentence, the next what the fetcher saw.
        send(*socket,
             "showErrorAndExit \"The update was not found on the server.\nThe server answered "
             "with status 404.\" \"Stovari Update error\"");
        ASSERT_TRUE(processEventsUntil([&] { return quit; }));
        EXPECT_EQ(delegate->exitStatus(), 1);
        if (silent) {
            EXPECT_TRUE(alerts.shown.empty());
            // The notice pairs the message's second argument, as its title, with the first line of
            // the text. The line about what the fetcher saw is left out here and appears only as
            // the detail of the alert.
            EXPECT_EQ(alerts.notices,
                      (decltype(alerts.notices){
                          {"Stovari Update error", "The update was not found on the server."}}));
        } else {
            EXPECT_TRUE(alerts.notices.empty());
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0],
                      (RecordedAlerts::Alert{"The update was not found on the server.",
                                             "The server answered with status 404.", "OK", ""}));
        }
        // The tool has quit, but the fetcher may still be running; it is ended here so that it
        // does not outlive its pass.
        kill(delegate->packageFetcherPID(), SIGKILL);
    }
}

// A fetcher that ends without a word about its download (killed, or failing before it could
// report) does not leave the tool waiting for good: the tool reports it and ends with a failure.
TEST_F(UpdaterTest, AFetcherThatEndsWithoutReportingIsReported) {
    struct Case {
        const char* name;
        std::string fetcher;
        // Goes into the alert's detail only. Exit status 0 is a failure too, because a finished
        // download is announced by a message and not by the way the fetcher ends.
        std::string why;
    } cases[] = {
        {"a failure", "exit 4\n", "The download tool ended with status 4."},
        {"killed", "kill -9 $$\n", "The download tool ended abnormally."},
        {"no download", "exit 0\n", "The download tool ended before the update was downloaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeProgram("PackageFetcher", c.fetcher);
        quit = false;
        alerts.notices.clear();
        alerts.shown.clear();
        // Both modes run before the records are checked, so quit is reset for each run while
        // alerts and notices add up over the two.
        for (const bool silent : {true, false}) {
            quit = false;
            auto delegate = makeDelegate();
            delegate->applicationDidFinishLaunching({"https://x.test/u.zip", silent});
            // Nothing is sent to the listener in this test, so the tool can quit only by noticing
            // that its fetcher has ended.
            ASSERT_TRUE(processEventsUntil([&] { return quit; }));
            EXPECT_EQ(delegate->exitStatus(), 1);
        }
        // One notice from the silent run and one alert from the other: a second entry in either
        // list would mean a failure reported twice or in the wrong mode.
        EXPECT_EQ(alerts.notices,
                  (decltype(alerts.notices){
                      {"Stovari Update error", "The update could not be downloaded."}}));
        EXPECT_EQ(alerts.shown,
                  (std::vector<RecordedAlerts::Alert>{{"The update could not be downloaded.",
                                                       c.why + " (Error code: 2)", "OK", ""}}));
    }
}

TEST_F(UpdaterTest, CancellingAsksFirstThenStopsTheFetcher) {
    // One answer is used up per question, in this order: the cancel button, closing the window,
    // the cancel button again.
    alerts.answers = {0, 0, 1};  // "No", "No", then "Yes"
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching({"https://x.test/u.zip", false});
    ASSERT_TRUE(listener());
    delegate->window().cancelButton()->click();
    // QWidget::close() returns false when the window refuses to close, which is what answering
    // "No" has to cause.
    EXPECT_FALSE(delegate->window().close());  // closing asks as well
    EXPECT_FALSE(quit);
    EXPECT_TRUE(delegate->window().isVisible());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[0],
              (RecordedAlerts::Alert{"Do you want to cancel update process?", "", "No", "Yes"}));
    EXPECT_EQ(alerts.kinds[0].first, InstallerAlerts::Kind::Question);
    delegate->window().cancelButton()->click();
    EXPECT_TRUE(quit);
    // Quitting happens within the click, but the fetcher is another process and leaves its mark in
    // its own time, so this is waited for.
    ASSERT_TRUE(processEventsUntil([&] { return fs::exists(tmp() + "/fetcher.signal"); }));
}

TEST_F(UpdaterTest, ACompleteDownloadIsHandedToTheDaemon) {
    // Both folders must exist first: one takes the daemon's sockets, the other belongs to the
    // product's runtime files.
    fs::create_directories(platform::paths::systemSocketFolder());
    fs::create_directories(platform::paths::productRuntimeFolder());
    LocalRequestServer daemon;
    ASSERT_TRUE(daemon.setupLocalServer(platform::paths::systemSocketFolder()));
    // The tool finds the daemon through this published path, so it has to be in place before the
    // download is reported complete.
    ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*daemon.getServerAddress()));
    std::optional<std::string> request;
    uid_t sender = 0;
    daemon.setCallbackOnReceiveData(
        [&](const std::optional<std::string>& text,
            const LocalRequestServer::Sender& from) -> std::optional<std::string> {
            request = text;
            sender = from.uid;
            // Stopping from within the callback lets serve() return after this one request;
            // otherwise the join below would wait for good.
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
    // The request and its sender are written on the serving thread, so they are read only after it
    // has been joined.
    serving.join();
    // The request is nothing but the user's id as text, and it agrees with the id the server
    // reports for the sender. No package path is sent.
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
        std::string shown;      // the start of why: the alert's detail, or the notice's second part
        bool unserved = false;  // the daemon has no socket for the user
    } cases[] = {
        {"no daemon", std::nullopt, true,
         "The Stovari daemon, which installs updates, is not running: the file "},
        {"no daemon, not silent", std::nullopt, false,
         "The Stovari daemon, which installs updates, is not running: the file "},
        {"busy", std::string(LocalMessages::kUpdateBusy), false,
         "Another update is being installed. Please try again later."},
        {"no package", std::string("No update is installed: there is no update package."), false,
         "No update is installed: there is no update package."},
        {"refused by the launcher",
         std::string("The update is not signed by Stovari, so it was not installed."), false,
         "The update is not signed by Stovari, so it was not installed."},
        {"refused by the launcher, silent",
         std::string("The update is not signed by Stovari, so it was not installed."), true,
         "The update is not signed by Stovari, so it was not installed."},
        {"no socket for the user", std::string(LocalMessages::kUpdateStarted), false,
         "The root daemon has no socket for you (user id " + std::to_string(geteuid()) + ")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quit = false;
        alerts.shown.clear();
        alerts.notices.clear();
        // Drops the path an earlier pass may have published, so that a case without a daemon
        // really finds none.
        fs::remove(StVDaemonIPCConnector::portFilePath());
        LocalRequestServer daemon;
        // Stays empty in the cases without a daemon, which is why it is tested with joinable()
        // before the join.
        std::thread serving;
        if (c.answer) {
            fs::create_directories(platform::paths::systemSocketFolder());
            fs::create_directories(platform::paths::productRuntimeFolder());
            ASSERT_TRUE(daemon.setupLocalServer(platform::paths::systemSocketFolder()));
            ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*daemon.getServerAddress()));
            // The daemon is published and running, but the socket meant for this user is gone. The
            // prepared answer is "started", so an error can come only from the missing socket.
            if (c.unserved)
                fs::remove(LocalRequestServer::socketPath(*daemon.getServerAddress(), geteuid()));
            daemon.setCallbackOnReceiveData(
                [&](const std::optional<std::string>&,
                    const LocalRequestServer::Sender&) -> std::optional<std::string> {
                    return *c.answer;
                });
            serving = std::thread([&] { daemon.serve(); });
        }
        {
            auto delegate = makeDelegate();
            // Shortens the wait for the daemon to 1.5 seconds, so that the cases nobody answers
            // end soon.
            delegate->setDaemonWait(std::chrono::milliseconds(1500));
            delegate->applicationDidFinishLaunching({"https://x.test/u.zip", c.silent});
            auto socket = listener();
            ASSERT_TRUE(socket);
            // As above, the next pass must not read this pass's listener address.
            fs::remove(tmp() + "/fetcher.args");
            send(*socket, "runUpdateApplicationAndExit");
            ASSERT_TRUE(processEventsUntil([&] { return quit; }));
            kill(std::atoi(readFile(tmp() + "/fetcher.pid").c_str()), SIGKILL);
        }
        if (serving.joinable()) {
            // The callback here does not stop the server, and without a socket for the user it may
            // not be called at all, so the server is stopped from outside before the join.
            daemon.stopServer();
            serving.join();
        }
        if (c.silent) {
            EXPECT_TRUE(alerts.shown.empty());
            ASSERT_EQ(alerts.notices.size(), 1u);
            // A match at position 0 means "begins with", since some reasons go on with details
            // such as a file path. Unlike a fetcher's error, a silent refusal keeps its reason:
            // the notice joins the sentence and the reason, which the alert shows separately.
            EXPECT_EQ(alerts.notices[0].second.rfind("The update was not installed. " + c.shown, 0),
                      0u)
                << alerts.notices[0].second;
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0].label, "The update was not installed.");
            EXPECT_EQ(alerts.shown[0].text.rfind(c.shown, 0), 0u) << alerts.shown[0].text;
        }
    }
}

// The real fetcher against the test service: each failure is one sentence the user understands,
// with what the fetcher saw below it; an alert while someone reads it, a notice when silent. One
// failure is one alert, however long the user takes to read it, and the tool ends by itself.
TEST_F(UpdaterTest, TheRealFetchersFailuresAreOneSentenceEach) {
    testsupport::TestServiceProcess service;
    ASSERT_TRUE(service.isRunning());
    // Written before any launch, because the real fetcher is a separate process and gets the
    // service's authority and host targets from the user's settings.
    trustTestService(home(), service);
    // The script has to go first, as a symbolic link cannot be created over an existing file. The
    // link needs STOVARI_BUILD_DIR to be set in the environment.
    fs::remove(resources() + "/PackageFetcher");
    fs::create_symlink(std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/PackageFetcher",
                       resources() + "/PackageFetcher");
    // A person reads an alert for a while: the tool's loop runs on meanwhile, past the time the
    // fetcher's last words may take.
    class ReadingAlerts : public RecordedAlerts {
      public:
        int show(Kind kind, const std::string& label, const std::string& text,
                 const std::string& button, const std::string& other) override {
            int answer = RecordedAlerts::show(kind, label, text, button, other);
            // The condition is never true, so events are processed for the whole limit while the
            // alert counts as open. The fetcher's exit can arrive in that time, and a second alert
            // for the same failure would show up in the count below.
            processEventsUntil([] { return false; }, 3);
            return answer;
        }
    };
    struct Case {
        std::string url;
        bool silent;
        std::string sentence;
        // Left empty for the silent case, whose notice carries the sentence alone.
        std::string detail;  // its start
    } cases[] = {
        {pageURL(service, "status/404"), false, "The update was not found on the server.",
         "The server answered with status 404."},
        {"https://127.0.0.1:1/StovariUpdate.zip", false,
         "The update server could not be reached. Please check your Internet connection.",
         "Couldn't connect to server"},
        {"https://nowhere.invalid/StovariUpdate.zip", true,
         "The update server could not be reached. Please check your Internet connection.", ""},
        {"http://127.0.0.1:1/StovariUpdate.zip", false,
         "The update's address is not a secure (https) address.",
         "Only https addresses are fetched."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        quit = false;
        // Declared before the delegate, which holds a pointer to it, so that it is destroyed after
        // the delegate. Being new in each pass, it needs no clearing.
        ReadingAlerts reading;
        auto delegate = makeDelegate(&reading);
        delegate->applicationDidFinishLaunching({c.url, c.silent});
        ASSERT_TRUE(processEventsUntil([&] { return quit; }));
        EXPECT_EQ(delegate->exitStatus(), 1);
        // The window says the same, and its bar no longer moves as if work went on.
        EXPECT_EQ(delegate->window().progressBarMessage()->text().toStdString(), c.sentence);
        EXPECT_NE(delegate->window().progressBarIndicator()->maximum(), 0) << "still busy";
        if (c.silent) {
            EXPECT_TRUE(reading.shown.empty());
            EXPECT_EQ(reading.notices,
                      (decltype(reading.notices){{"Stovari Update error", c.sentence}}));
        } else {
            EXPECT_TRUE(reading.notices.empty());
            ASSERT_EQ(reading.shown.size(), 1u);
            EXPECT_EQ(reading.shown[0].label, c.sentence);
            // Only the start is compared, because the fetcher may add more about the failure after
            // it.
            EXPECT_EQ(reading.shown[0].text.rfind(c.detail, 0), 0u) << reading.shown[0].text;
        }
    }
}

}  // namespace
