// What a person sees: the open tray menu when logged in and a message window, on a virtual X
// screen (Xvfb), kept as PNG files in the build tree's "artefacts" folder. Skipped without
// Xvfb.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolTip>
#include <QWidget>
#include <filesystem>

#include "TestEnvironment.h"
#include "TrayTesting.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVServerMessage.h"
#include "pane/AgentBus.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"
#include "support/VirtualScreen.h"
#include "tray/Controller.h"
#include "tray/MessageWindow.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/StatusMenu.h"

namespace {

using platform::Value;

// Grabs the whole root window, then cuts out the area, so the area is given in screen coordinates,
// the same ones that geometry() of a top-level widget uses.
QImage screenArea(const QRect& area) {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(area);
}

// How many pixels of the image have the colour.
int pixelsOf(const QImage& image, QColor colour) {
    // The match is exact: a blended pixel at the edge of a letter or a rounded corner does not
    // count. QColor built from a pixel value ignores its alpha, so the comparison is between
    // opaque colours.
    int found = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) found += QColor(image.pixel(x, y)) == colour;
    return found;
}

// Waits until the area shows what `drawn` looks for, then keeps it as a PNG.
QImage keep(const QRect& area, const std::function<bool(const QImage&)>& drawn,
            const std::string& name) {
    // Declared outside the condition so that the image saved and returned is the very one that
    // `drawn` accepted, or the last one tried when the wait ran out.
    QImage shot;
    bool shown = traytesting::processEventsUntil([&] {
        shot = screenArea(area);
        return drawn(shot);
    });
    // A failed wait does not stop here: the PNG is still written, which shows what was on the
    // screen instead.
    EXPECT_TRUE(shown) << name << ": the screen did not show it";
    EXPECT_TRUE(shot.save(QString::fromStdString(testsupport::artefactPath(name))));
    return shot;
}

// The order of the members matters, since they are destroyed from the last to the first: the
// controller goes before the agent and the rig whose queue and handler it points to, and the
// desktop widget goes before the X server it is drawn on.
class ScreenshotTest : public testing::Test {
  protected:
    void SetUp() override {
        auto xvfb = testsupport::programOnPath("Xvfb");
        if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
        // Qt picks its platform when the application object is made and cannot change it
        // afterwards. If an earlier test of this process made one on another platform, nothing
        // would reach the virtual screen.
        if (QCoreApplication::instance() && QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs a process of its own";
        screen = std::make_unique<testsupport::VirtualScreen>(*xvfb, "1024x640x24");
        ASSERT_FALSE(screen->display().empty());
        // Both variables must be set before application() runs, because Qt reads them while it is
        // constructed. application() sets its own platform only where none is set, so "xcb"
        // stands.
        display.set("DISPLAY", screen->display());
        display.set("QT_QPA_PLATFORM", "xcb");
        rig = std::make_unique<traytesting::TrayRig>();
        traytesting::application();
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
        // A desktop behind the windows, as a person would see them.
        desktop = std::make_unique<QWidget>();
        desktop->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
        desktop->setAutoFillBackground(true);
        QPalette palette = desktop->palette();
        palette.setColor(QPalette::Window, kDesktop);
        desktop->setPalette(palette);
        desktop->setGeometry(QGuiApplication::primaryScreen()->geometry());
        desktop->show();
        // The desktop must be on the screen before a test takes a picture. The tests take a window
        // as drawn when few desktop pixels are left, and a screen still without the desktop would
        // pass that check at once. The probe at (600, 600) lies inside the 1024 by 640 screen.
        ASSERT_TRUE(traytesting::processEventsUntil(
            [&] { return QColor(screenArea(QRect(600, 600, 1, 1)).pixel(0, 0)) == kDesktop; }));

        // The agent and its answers are in place before the controller is made, so its first
        // questions already find a logged-in account.
        agent = rig->startAgent(0);
        agent->answer("clientVersion", {Value("1.0.0")});
        // Values go by position into Counters, and the sums agree: 815 + 385 = 1200 files and 31.7
        // + 16.3 = 48 billion bytes, with the local figures equal to those of the account.
        traytesting::scriptLoggedIn(
            *agent, {1200, 815, 385, 0, 48000000000, 31700000000, 16300000000, 0, 1200, 815});
        controller = std::make_unique<Controller>(rig->controllerEnvironment());
        controller->awakeFromNib();
        // The queue runs in virtual time, so one update interval passes here without a real wait.
        rig->queue.advance(Controller::kUpdateInterval);
    }

    static inline const QColor kDesktop{0x4a, 0x6e, 0x94};

    std::unique_ptr<testsupport::VirtualScreen> screen;
    std::unique_ptr<QWidget> desktop;
    testing_support::ScopedEnvironment display;
    std::unique_ptr<traytesting::TrayRig> rig;
    std::unique_ptr<panetesting::ScriptedAgent> agent;
    std::unique_ptr<Controller> controller;
};

TEST_F(ScreenshotTest, TheOpenMenuWhenLoggedIn) {
    QMenu* menu = controller->menu().statusMenu();
    // The picture is meant to include the progress entries, so the test stops if the controller
    // hides them.
    ASSERT_FALSE(controller->menuItemProgressHide());
    // popup() returns at once, where exec() would block in a loop of its own, so the test itself
    // can go on handling events and take the picture.
    menu->popup(QPoint(40, 30));
    ASSERT_TRUE(traytesting::processEventsUntil([&] { return menu->isVisible(); }));
    // The margin keeps a strip of desktop around the menu in the picture, 24 pixels more in each
    // direction.
    QRect area = menu->geometry().adjusted(-12, -12, 12, 12);
    // Drawn once the desktop no longer shows where the menu is.
    QImage shot = keep(
        area,
        [&](const QImage& image) {
            // isVisible() is true before anything is painted, so the pixels decide. For a menu of
            // 300 by 400 the area is 324 by 424, or 137376 pixels: all are desktop before
            // painting, about 17376 in the margin after it, and the limit is 68688.
            return pixelsOf(image, kDesktop) < image.width() * image.height() / 2;
        },
        "tray-menu.png");
    // The 24 pixels of margin count here, so the menu itself must be wider than 236.
    EXPECT_GT(shot.width(), 260);
    menu->hide();
}

// While the service is down for maintenance and files wait: the icon's tooltip says that the
// backup waits for the server, as a person pointing at the icon reads it, and the open menu
// keeps the backup's progress.
TEST_F(ScreenshotTest, TheTooltipAndMenuWhileTheServiceIsUnavailable) {
    // The answer changes before the notification is posted, so a question asked because of it
    // already gets the new value.
    agent->answer("isServerReachable", {Value(false)});
    ASSERT_TRUE(agent->post(kIDaemonConnectionServerReachabilityChanged));
    ASSERT_TRUE(rig->queue.runUntil([&] { return !controller->serverReachable(); }));
    rig->queue.advance(Controller::kUpdateInterval);
    ASSERT_EQ(controller->toolTip(), "Version: 1.0.0 \nBackup waiting for server");
    ASSERT_FALSE(controller->menuItemProgressHide());

    // The tip is put up directly with the icon's text, so no pointer has to rest on a tray icon.
    QToolTip::showText(QPoint(40, 30), controller->statusItem()->toolTip());
    QWidget* tip = nullptr;
    // The tip's widget belongs to Qt's private QTipLabel class, which has no public header, so it
    // is looked up among the top-level widgets by class name.
    ASSERT_TRUE(traytesting::processEventsUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
        return tip != nullptr;
    }));
    QRect area = tip->geometry().adjusted(-12, -12, 12, 12);
    keep(
        area,
        [&](const QImage& image) {
            return pixelsOf(image, kDesktop) < image.width() * image.height() / 2;
        },
        "tray-tooltip-service-unavailable.png");
    // The menu opens at the same point next, so the tip is told to go first.
    QToolTip::hideText();

    QMenu* menu = controller->menu().statusMenu();
    menu->popup(QPoint(40, 30));
    ASSERT_TRUE(traytesting::processEventsUntil([&] { return menu->isVisible(); }));
    keep(
        menu->geometry().adjusted(-12, -12, 12, 12),
        [&](const QImage& image) {
            return pixelsOf(image, kDesktop) < image.width() * image.height() / 2;
        },
        "tray-menu-service-unavailable.png");
    menu->hide();
}

TEST_F(ScreenshotTest, AMessageWindow) {
    STVServerMessage message;
    message.setWindowWidth(420);
    message.setWindowHeight(230);
    message.setUrl("https://pages.example.test/pages/upgrade");
    const std::string html = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font-family: sans-serif; background: #f3f6fb; color: #1d2733; }
main { padding: 22px 26px; }
h1 { font-size: 20px; margin: 0 0 10px; color: #1e6fd9; }
p { font-size: 14px; line-height: 1.45; margin: 0 0 18px; }
a.button { display: inline-block; padding: 8px 16px; border-radius: 6px; font-size: 14px;
  text-decoration: none; margin-right: 8px; }
a.primary { background: #1e6fd9; color: white; }
a.secondary { background: #dde4ee; color: #1d2733; }
</style></head><body><main>
<h1>Your backup is almost full</h1>
<p>You have used 47 GB of your 50 GB plan. Upgrade now to keep every new file backed up.</p>
<a class="button primary" href="stovari://auto-login/?location=UPGRADE">Upgrade plan</a>
<a class="button secondary" href="stovari://dismiss-message">Not now</a>
</main><script>sv.messageDisplayed('client', 'auto_update');</script></body></html>)";
    message.setHtml(platform::Value::Bytes(html.begin(), html.end()));
    // The message takes the real path: serialized, posted by the agent over the bus and handled on
    // the controller's queue, which runUntil drives until the window is up.
    ASSERT_TRUE(agent->post(kIDaemonConnectionNewMessageReceivedNotification,
                            message.serializeToDictionary()));
    ASSERT_TRUE(rig->queue.runUntil([&] { return controller->messageWindow()->isVisible(); }));
    QWidget* window = controller->messageWindow()->window();
    EXPECT_EQ(window->geometry(), QRect(20, 20, 420, 230));
    // The window at (20, 20) widened by 20 on each side gives an area of 460 by 270 from the
    // screen's corner. The page is painted some time after the window becomes visible, hence the
    // wait for more than 500 pixels in the blue of the main button.
    QRect area = window->geometry().adjusted(-20, -20, 20, 20);
    // The page's button, once the page is drawn.
    keep(
        area, [](const QImage& image) { return pixelsOf(image, QColor(0x1e, 0x6f, 0xd9)) > 500; },
        "message-window.png");
}

}  // namespace
