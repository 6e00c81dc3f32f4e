// The update tool as a person sees it on a real X server (Xvfb): its download progress, and a
// failed download's alert, and the alerts of updates the root daemon did not install. The
// pictures are kept as artefacts of the build: <build>/artefacts/updater-download-progress.png,
// updater-download-error.png and updater-refused-*.png.
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <set>
#include <thread>

#include "UpdaterFixture.h"
#include "common/LocalMessages.h"
#include "common/LocalRequestServer.h"
#include "common/StVDaemonIPCConnector.h"
#include "platform/SystemPaths.h"
#include "support/VirtualScreen.h"
#include "update/UpdateFixture.h"

namespace {

class UpdaterScreenshotTest : public UpdaterFixture {
  protected:
    void SetUp() override {
        auto xvfb = testsupport::programOnPath("Xvfb");
        if (!xvfb) GTEST_SKIP() << "no Xvfb (package xvfb)";
        screen_ = std::make_unique<testsupport::VirtualScreen>(*xvfb, "800x600x24");
        ASSERT_FALSE(screen_->display().empty());
        environment().set("DISPLAY", screen_->display());
        environment().set("QT_QPA_PLATFORM", "xcb");
    }

    // Runs the tool until it quits, with the real alerts; the first alert is pictured as `name`
    // and, after a person's while of reading, dismissed, as every later one.
    struct Shown {
        std::string label, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool clear = false;
        int alerts = 0;
    };
    Shown runPicturingTheAlert(const std::function<void(updater::StovariAppDelegate&)>& start,
                               const std::string& name) {
        MessageBoxAlerts boxes;
        auto delegate = makeDelegate(&boxes);
        Shown shown;
        QPointer<QMessageBox> current;  // null again once the box is gone
        int ticks = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box->windowHandle() == nullptr ||
                !box->windowHandle()->isExposed())
                return;
            if (box != current.data()) {
                current = box;
                ticks = 0;
                if (++shown.alerts == 1) {
                    shown.label = box->text().toStdString();
                    shown.text = box->informativeText().toStdString();
                    shown.icon = box->icon();
                    shown.clear = keepScreenArea(QRect(0, 0, 800, 600), name);
                }
            }
            if (++ticks == 10) box->accept();
        });
        watch.start(200);
        start(*delegate);
        EXPECT_TRUE(processEventsUntil([&] { return quit; }));
        return shown;
    }

    std::unique_ptr<testsupport::VirtualScreen> screen_;
};

TEST_F(UpdaterScreenshotTest, TheDownloadsProgress) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching({"https://pages.stovari.test/pages/u.zip", false});
    auto socket = listener();
    ASSERT_TRUE(socket);
    send(*socket, "updateProgressBarMessage \"Downloading...\"");
    send(*socket, "updateProgressBar 45");
    UpdaterWindow& window = delegate->window();
    ASSERT_TRUE(processEventsUntil([&] {
        return window.progressBarIndicator()->value() == 45 && window.windowHandle() != nullptr &&
               window.windowHandle()->isExposed();
    }));
    window.repaint();
    EXPECT_TRUE(keepScreenArea(window.frameGeometry(), "updater-download-progress.png"))
        << "the screenshot is nearly blank";
    delegate->stopDownloadProcess();
}

// The real fetcher against the test service, with the real alert on the screen.
TEST_F(UpdaterScreenshotTest, AFailedDownloadsAlert) {
    testsupport::TestServiceProcess service;
    ASSERT_TRUE(service.isRunning());
    trustTestService(home(), service);
    std::filesystem::remove(resources() + "/PackageFetcher");
    std::filesystem::create_symlink(
        std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/PackageFetcher",
        resources() + "/PackageFetcher");
    // The alert is modal: it is looked at, pictured and, after a person's while of reading
    // (longer than the fetcher's last words may take), dismissed from within its own loop.
    Shown shown = runPicturingTheAlert(
        [&](updater::StovariAppDelegate& delegate) {
            delegate.applicationDidFinishLaunching({pageURL(service, "status/404"), false});
        },
        "updater-download-error.png");
    ASSERT_GT(shown.alerts, 0);
    EXPECT_EQ(shown.alerts, 1) << "one failed download, one alert";
    EXPECT_TRUE(shown.clear) << "the screenshot is nearly blank";
    EXPECT_EQ(shown.label, "The update was not found on the server.");
    EXPECT_EQ(shown.text, "The server answered with status 404.");
    EXPECT_EQ(shown.icon, QMessageBox::Critical);
}

// A complete download that the root daemon's launcher refuses: the window says that the update
// was not installed, and why, in the launcher's words as the daemon hands them over.
TEST_F(UpdaterScreenshotTest, RefusedUpdatesAlerts) {
    std::filesystem::create_directories(platform::paths::systemSocketFolder());
    std::filesystem::create_directories(platform::paths::productRuntimeFolder());
    struct Case {
        std::string picture;
        std::string why;
    } cases[] = {
        {"updater-refused-not-newer.png",
         "The update brings release 1.0.1, which is not newer than the installed release 1.0.2, "
         "so it was not installed."},
        {"updater-refused-not-signed.png",
         "The update is not signed by Stovari, so it was not installed."},
        {"updater-refused-no-setup-program.png",
         "The update package holds no setup program, so it was not installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        quit = false;
        std::filesystem::remove(tmp() + "/fetcher.args");  // the previous case's
        LocalRequestServer daemon;
        ASSERT_TRUE(daemon.setupLocalServer(platform::paths::systemSocketFolder()));
        ASSERT_TRUE(StVDaemonIPCConnector::publishSocketPath(*daemon.getServerAddress()));
        daemon.setCallbackOnReceiveData(
            [&](const std::optional<std::string>&,
                const LocalRequestServer::Sender&) -> std::optional<std::string> { return c.why; });
        std::thread serving([&] { daemon.serve(); });
        Shown shown = runPicturingTheAlert(
            [&](updater::StovariAppDelegate& delegate) {
                delegate.applicationDidFinishLaunching(
                    {"https://pages.stovari.test/pages/u.zip", false});
                auto socket = listener();
                ASSERT_TRUE(socket);
                send(*socket, "updateProgressBarMessage \"Download complete.\"");
                send(*socket, "updateProgressBar 100");
                send(*socket, "runUpdateApplicationAndExit");
            },
            c.picture);
        daemon.stopServer();
        serving.join();
        kill(std::atoi(readFile(tmp() + "/fetcher.pid").c_str()), SIGKILL);
        EXPECT_EQ(shown.alerts, 1);
        EXPECT_TRUE(shown.clear) << "the screenshot is nearly blank";
        EXPECT_EQ(shown.label, "The update was not installed.");
        EXPECT_EQ(shown.text, c.why);
        EXPECT_EQ(shown.icon, QMessageBox::Critical);
    }
}

}  // namespace
