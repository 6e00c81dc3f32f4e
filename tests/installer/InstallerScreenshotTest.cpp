// The installer window as a person sees it on a real X server (Xvfb), in the middle of an
// installation. The screenshot is kept as an artefact of the build:
// <build>/artefacts/installer-mid-run.png.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>
#include <cstring>
#include <filesystem>
#include <set>

#include "InstallerFixture.h"
#include "install/SetupEngineFixture.h"
#include "installer/InstallerWindow.h"
#include "installer/StovariAppDelegate.h"

using platform::Value;

namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";

// An X server of its own on a free display, stopped when the object goes.
class VirtualDisplay {
  public:
    // Several tests start their servers at once and may reach for the same free display: a
    // server that could not take one is tried again.
    VirtualDisplay() {
        for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) start();
    }
    ~VirtualDisplay() { stop(); }
    const std::string& display() const { return display_; }

  private:
    void start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only the write end goes to the server, open across the exec.
            int writeEnd = dup(fds[1]);
            std::string fd = std::to_string(writeEnd);
            execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
                  "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display's number and a line feed once it accepts clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            display_ = ":" + number;
        else
            stop();
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace

class InstallerScreenshotTest : public SetupEngineFixture {};

TEST_F(InstallerScreenshotTest, TheWindowMidRunShowsFeaturesStatusAndProgress) {
    if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb (package xvfb)";
    VirtualDisplay display;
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
    std::string folder = std::string(std::getenv("STOVARI_BUILD_DIR")) + "/artefacts";
    std::filesystem::create_directories(folder);
    std::string path = folder + "/installer-mid-run.png";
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
