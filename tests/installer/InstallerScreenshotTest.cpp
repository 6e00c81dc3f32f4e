// The installer window as a person sees it on a real X server (Xvfb), in the middle of an
// installation. The screenshot is kept as an artefact of the build:
// <build>/artefacts/installer-mid-run.png.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <set>

#include "InstallerFixture.h"
#include "install/SetupEngineFixture.h"
#include "installer/InstallerWindow.h"
#include "installer/StovariAppDelegate.h"
#include "support/VirtualScreen.h"

using platform::Value;

class InstallerScreenshotTest : public SetupEngineFixture {};

TEST_F(InstallerScreenshotTest, TheWindowMidRunShowsFeaturesStatusAndProgress) {
    auto xvfb = testsupport::programOnPath("Xvfb");
    if (!xvfb) GTEST_SKIP() << "no Xvfb (package xvfb)";
    testsupport::VirtualScreen display(*xvfb, "800x600x24");
    ASSERT_FALSE(display.display().empty());
    environment().set("DISPLAY", display.display());
    environment().set("QT_QPA_PLATFORM", "xcb");

    // The engine stops in a script until the test has taken its picture.
    std::string go = root() + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    addToArchive("wait.sh", "read line < \"$STOVARI_ROOT/go\"\n");
    makeArchive(Value::array({
        Value::array({"setProgressMessage", "Copying files", "YES"}),
        Value::array({"setProgressIndicator", 45, "YES"}),
        Value::array({"runScript", "wait.sh", "YES"}),
        Value::array({"setProgressIndicator", 100, "YES"}),
    }));

    testApplication();
    RecordedAlerts alerts;
    bool quit = false;
    StovariAppDelegate delegate(enginePath(), alerts, [&] { quit = true; });
    delegate.applicationDidFinishLaunching(false);
    InstallerWindow& window = delegate.window();
    ASSERT_TRUE(processEventsUntil([&] {
        return window.progressIndicatorUI()->value() == 45 &&
               window.progressMessageUI()->text() == "Copying files" &&
               window.windowHandle() != nullptr && window.windowHandle()->isExposed();
    }));
    window.repaint();
    QGuiApplication::sync();
    QCoreApplication::processEvents();

    // What the X server shows, not what the widget would paint.
    QPixmap shot =
        window.screen()->grabWindow(0, window.x(), window.y(), window.width(), window.height());
    std::string path = testsupport::artefactPath("installer-mid-run.png");
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));

    QImage image = shot.toImage();
    EXPECT_EQ(image.width(), window.width());
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 10u) << "the screenshot is nearly blank";

    int fd = open(go.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));
    EXPECT_EQ(window.progressIndicatorUI()->value(), 100);
}

// The end of an installation: its success, said as information on the screen.
TEST_F(InstallerScreenshotTest, TheSuccessAlertIsInformation) {
    auto xvfb = testsupport::programOnPath("Xvfb");
    if (!xvfb) GTEST_SKIP() << "no Xvfb (package xvfb)";
    testsupport::VirtualScreen display(*xvfb, "800x600x24");
    ASSERT_FALSE(display.display().empty());
    environment().set("DISPLAY", display.display());
    environment().set("QT_QPA_PLATFORM", "xcb");
    makeArchive(Value::array({
        Value::array({"setProgressIndicator", 100, "YES"}),
        Value::array({"setInstallationCompleteMessage", "Installed", "Stovari is ready.", "YES"}),
        Value::array({"showInstallationCompleteMessage", "YES"}),
    }));

    testApplication();
    MessageBoxAlerts boxes;
    bool quit = false;
    // The alert is modal: it is looked at, pictured and dismissed from within its own loop.
    bool pictured = false, clear = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string label;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || pictured || box->windowHandle() == nullptr ||
            !box->windowHandle()->isExposed())
            return;
        pictured = true;
        icon = box->icon();
        label = box->text().toStdString();
        clear = keepScreenArea(box->frameGeometry(), "installer-success.png");
        box->accept();
    });
    watch.start(200);
    StovariAppDelegate delegate(enginePath(), boxes, [&] { quit = true; });
    delegate.applicationDidFinishLaunching(false);
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));
    ASSERT_TRUE(pictured);
    EXPECT_TRUE(clear) << "the screenshot is nearly blank";
    EXPECT_EQ(label, "Installed");
    EXPECT_EQ(icon, QMessageBox::Information);
}
