// What a person sees: the open tray menu when logged in and a message window, on a virtual X
// screen (Xvfb), kept as PNG files in the build tree's "artefacts" folder. Skipped without
// Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <filesystem>

#include "TestEnvironment.h"
#include "TrayTesting.h"
#include "connector/STVServerMessage.h"
#include "pane/AgentBus.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"
#include "tray/Controller.h"
#include "tray/MessageWindow.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/StatusMenu.h"

namespace {

using platform::Value;

std::optional<std::string> program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// A virtual X screen of the test's own, on the first free display.
class VirtualScreen {
  public:
    explicit VirtualScreen(const std::string& xvfb) {
        int numbers[2];
        if (pipe(numbers) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(numbers[0]);
            std::string fd = std::to_string(numbers[1]);
            execl(xvfb.c_str(), xvfb.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                  "1024x640x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(numbers[1]);
        char text[32] = {};
        ssize_t got = read(numbers[0], text, sizeof text - 1);
        close(numbers[0]);
        if (got > 0) display_ = ":" + std::to_string(std::atoi(text));
    }
    ~VirtualScreen() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

std::string artefact(const std::string& name) {
    const char* build = std::getenv("STOVARI_BUILD_DIR");
    std::filesystem::path folder =
        std::filesystem::path(build ? build : std::filesystem::temp_directory_path().string()) /
        "artefacts";
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

QImage screenArea(const QRect& area) {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(area);
}

// Waits until the area's pixel at `probe` (relative to the area) has the colour, then keeps the
// area as a PNG.
QImage keep(const QRect& area, QPoint probe, QColor colour, const std::string& name) {
    QImage shot;
    bool drawn = traytesting::processEventsUntil([&] {
        shot = screenArea(area);
        return QColor(shot.pixel(probe)) == colour;
    });
    EXPECT_TRUE(drawn) << name << ": the screen did not show it";
    EXPECT_TRUE(shot.save(QString::fromStdString(artefact(name))));
    return shot;
}

class ScreenshotTest : public testing::Test {
  protected:
    void SetUp() override {
        auto xvfb = program("Xvfb");
        if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
        if (QCoreApplication::instance() && QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs a process of its own";
        screen = std::make_unique<VirtualScreen>(*xvfb);
        ASSERT_FALSE(screen->display().empty());
        environment.set("DISPLAY", screen->display());
        environment.set("QT_QPA_PLATFORM", "xcb");
        environment.set("HOME", folder.path());
        environment.set("XDG_DATA_HOME", folder / "data");
        environment.set("XDG_CONFIG_HOME", folder / "config");
        environment.set("STOVARI_ROOT", folder / "root");
        traytesting::application();
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));

        agent = std::make_unique<panetesting::ScriptedAgent>(bus.address(), "tester", 0);
        agent->answer("clientVersion", {Value("1.0.0")});
        traytesting::scriptLoggedIn(
            *agent, {1200, 815, 385, 0, 48000000000, 31700000000, 16300000000, 0, 1200, 815});
        STVURLNotificationHandler::Environment links;
        links.mainQueue = &queue;
        links.webSiteURL = "https://www.example.test";
        handler = std::make_unique<STVURLNotificationHandler>(links);
        Controller::Environment made;
        made.mainQueue = &queue;
        made.bus = AgentBus::open(queue, {bus.address(), "tester", std::nullopt});
        made.internet = &internet;
        made.urlHandler = handler.get();
        made.quitMarkerPath = folder / "StovariQuit";
        made.pagesBase = "https://pages.example.test/";
        made.commands.webSiteURL = "https://www.example.test";
        controller = std::make_unique<Controller>(made);
        controller->awakeFromNib();
        queue.advance(Controller::kUpdateInterval);
    }

    std::unique_ptr<VirtualScreen> screen;
    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment environment;
    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    traytesting::FakeInternet internet;
    std::unique_ptr<panetesting::ScriptedAgent> agent;
    std::unique_ptr<STVURLNotificationHandler> handler;
    std::unique_ptr<Controller> controller;
};

TEST_F(ScreenshotTest, TheOpenMenuWhenLoggedIn) {
    QMenu* menu = controller->menu().statusMenu();
    ASSERT_FALSE(controller->menuItemProgressHide());
    menu->popup(QPoint(40, 30));
    ASSERT_TRUE(traytesting::processEventsUntil([&] { return menu->isVisible(); }));
    QRect area = menu->geometry().adjusted(-12, -12, 12, 12);
    QImage shot = keep(area, QPoint(12 + menu->width() / 2, 13),
                       menu->palette().color(QPalette::Window), "tray-menu.png");
    EXPECT_GT(shot.width(), 260);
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
    ASSERT_TRUE(agent->post(kIDaemonConnectionNewMessageReceivedNotification,
                            message.serializeToDictionary()));
    ASSERT_TRUE(queue.runUntil([&] { return controller->messageWindow()->isVisible(); }));
    QWidget* window = controller->messageWindow()->window();
    EXPECT_EQ(window->geometry(), QRect(20, 20, 420, 230));
    QRect area = window->geometry().adjusted(-20, -20, 20, 20);
    keep(area, QPoint(20 + 400, 20 + 200), QColor(0xf3, 0xf6, 0xfb), "message-window.png");
}

}  // namespace
