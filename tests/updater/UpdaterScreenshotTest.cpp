// The update tool as a person sees it on a real X server (Xvfb): its download progress, and a
// failed download's alert. The pictures are kept as artefacts of the build:
// <build>/artefacts/updater-download-progress.png and updater-download-error.png.
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <set>

#include "UpdaterFixture.h"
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
    MessageBoxAlerts boxes;
    auto delegate = makeDelegate(&boxes);

    // The alert is modal: it is looked at, pictured and, after a person's while of reading
    // (longer than the fetcher's last words may take), dismissed from within its own loop.
    QPointer<QMessageBox> current;  // null again once the box is gone
    int seen = 0;
    bool clear = false;
    std::string label, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int ticks = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed())
            return;
        if (box != current.data()) {
            current = box;
            ticks = 0;
            if (++seen == 1) {
                label = box->text().toStdString();
                text = box->informativeText().toStdString();
                icon = box->icon();
                clear = keepScreenArea(QRect(0, 0, 800, 600), "updater-download-error.png");
            }
        }
        if (++ticks == 10) box->accept();
    });
    watch.start(200);
    delegate->applicationDidFinishLaunching({pageURL(service, "status/404"), false});
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));
    ASSERT_GT(seen, 0);
    EXPECT_EQ(seen, 1) << "one failed download, one alert";
    EXPECT_TRUE(clear) << "the screenshot is nearly blank";
    EXPECT_EQ(label, "The update was not found on the server.");
    EXPECT_EQ(text, "The server answered with status 404.");
    EXPECT_EQ(icon, QMessageBox::Critical);
}

}  // namespace
