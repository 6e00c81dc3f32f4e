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
#include <optional>
#include <set>

#include "InstallerFixture.h"
#include "install/SetupEngineFixture.h"
#include "installer/InstallerWindow.h"
#include "installer/StovariAppDelegate.h"
#include "support/VirtualScreen.h"

using platform::Value;

// Each test on an X server of its own; skipped without Xvfb.
class InstallerScreenshotTest : public SetupEngineFixture {
  protected:
    void SetUp() override {
        auto xvfb = testsupport::programOnPath("Xvfb");
        if (!xvfb) GTEST_SKIP() << "no Xvfb (package xvfb)";
        display_ = std::make_unique<testsupport::VirtualScreen>(*xvfb, "800x600x24");
        ASSERT_FALSE(display_->display().empty());
        environment().set("DISPLAY", display_->display());
        environment().set("QT_QPA_PLATFORM", "xcb");
    }

    // The modal alert once the X server shows it, or none.
    static QMessageBox* shownAlert() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed())
            return nullptr;
        return box;
    }

    std::unique_ptr<testsupport::VirtualScreen> display_;
};

TEST_F(InstallerScreenshotTest, TheWindowMidRunShowsFeaturesStatusAndProgress) {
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
        QMessageBox* box = shownAlert();
        if (box == nullptr || pictured) return;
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

// An ordinary user without pkexec, or whom pkexec refuses: the alert on the screen, with its
// reason, kept as installer-cancelled-<case>.png.
TEST_F(InstallerScreenshotTest, CancelledForWantOfRightsSaysWhy) {
    ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
    testApplication();
    for (const RightsRefusal& refusal : rightsRefusals()) {
        if (refusal.name == "not-authorized") continue;  // looks as "dismissed" does
        SCOPED_TRACE(refusal.name);
        usePkexecOf(refusal, tmp(), environment());
        MessageBoxAlerts boxes;
        std::optional<AsOrdinaryUser> person;
        bool quit = false, pictured = false, clear = false;
        std::string label, text;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QMessageBox* box = shownAlert();
            if (box == nullptr || pictured) return;
            pictured = true;
            label = box->text().toStdString();
            text = box->informativeText().toStdString();
            // The window and the alert over it.
            QRect area = box->frameGeometry();
            for (QWidget* shown : QApplication::topLevelWidgets())
                if (shown->isVisible()) area = area.united(shown->frameGeometry());
            person->withTestsRights([&] {
                clear = keepScreenArea(area, "installer-cancelled-" + refusal.name + ".png");
            });
            box->accept();
        });
        watch.start(200);
        {
            person.emplace();
            StovariAppDelegate delegate(enginePath(), boxes, [&] { quit = true; });
            delegate.applicationDidFinishLaunching(false);
            EXPECT_TRUE(processEventsUntil([&] { return quit; }));
        }
        person.reset();
        ASSERT_TRUE(pictured);
        EXPECT_TRUE(clear) << "the screenshot is nearly blank";
        EXPECT_EQ(label, "The installation was cancelled");
        EXPECT_EQ(text.rfind(refusal.reason, 0), 0u) << text;
    }
}
