// The tray app: the backup's status icon and menu, the service's message window and the
// handler of "stovari:" links. One runs per user; a second start hands its link (if any) to
// the first and ends. SIGINT and SIGTERM end it cleanly.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/STVLogger.h"
#include "common/UTCLogger.h"
#include "pane/AgentBus.h"
#include "pane/QtMainQueue.h"
#include "pane/QuitOnSignals.h"
#include "pane/STVAutoLogin.h"
#include "platform/SystemPaths.h"
#include "platform/UserAlert.h"
#include "tray/Controller.h"
#include "tray/InternetCheck.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/SessionActivation.h"
#include "tray/SystemCommands.h"
#include "tray/UrlHandoff.h"

namespace {

// The status with which the tray declines to run; its unit does not start it again for it.
constexpr int kDeclined = 78;

// The message window's web engine will not run as root with its sandbox, and the tray does not
// turn the sandbox off for pages that come from the network. Only whoever starts it may, with
// the engine's own switches (QTWEBENGINE_DISABLE_SANDBOX=1, or --no-sandbox among
// QTWEBENGINE_CHROMIUM_FLAGS), knowing what that means.
bool declinesToRunAsRoot() {
    if (geteuid() != 0) return false;
    const char* disabled = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const bool switchedOff = (disabled != nullptr && std::string(disabled) == "1") ||
                             (flags != nullptr && std::strstr(flags, "--no-sandbox") != nullptr);
    return !switchedOff;
}

constexpr const char* kRootLine =
    "Stovari-Menu does not run as root: the web engine of its message window cannot keep its "
    "sandbox as root, and the tray does not show the service's pages without it; start it as "
    "the desktop's user.";

}  // namespace

int main(int argc, char** argv) {
    if (declinesToRunAsRoot()) {
        // Once on the terminal, once in the log.
        std::fprintf(stderr, "%s\n", kRootLine);
        redirectSTDIO();
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", kRootLine, false);
        return kDeclined;
    }
    redirectSTDIO();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Stovari-Menu");
    QApplication::setQuitOnLastWindowClosed(false);
    const std::string link = argc > 1 ? argv[1] : "";

    QtMainQueue mainQueue;
    STVURLNotificationHandler::Environment links;
    links.mainQueue = &mainQueue;
    links.openURL = [](const std::string& url) { SystemCommands::openInBrowser(url); };
    links.startProgram = SystemCommands::startDetached;
    STVURLNotificationHandler handler(links);

    UrlHandoff handoff([&handler](const std::string& url) { handler.addRequest(url); });
    if (!handoff.registerName()) {
        // Another tray runs: it takes the link, and one tray is enough.
        if (link.empty() || UrlHandoff::handOver(link)) return 0;
    }

    QuitOnSignals quitOnSignals;
    if (!quitOnSignals.installed()) return 1;

    const std::string webSite = STVAutoLogin::webSiteURLString();
    WebSiteReachability internet(mainQueue, webSite);
    SettingsWindows settingsWindows(platform::paths::productFolder() + "/stovari-settings");
    SessionActivation session;

    Controller::Environment environment;
    environment.mainQueue = &mainQueue;
    environment.bus = AgentBus::open(mainQueue, {});
    environment.internet = &internet;
    environment.urlHandler = &handler;
    environment.commands.runAndWait = SystemCommands::runAndWait;
    environment.commands.openInBrowser = SystemCommands::openInBrowser;
    environment.commands.openFolder = SystemCommands::openFolder;
    environment.commands.openSettingsWindow = [&settingsWindows] { return settingsWindows.open(); };
    environment.commands.endSettingsWindows = [&settingsWindows] { settingsWindows.endAll(); };
    environment.commands.postChangeStateSDriveDesktopIcon =
        SystemCommands::postChangeStateSDriveDesktopIcon;
    environment.commands.notify = [](const std::string& text) {
        platform::UserAlert::Alert notice;
        notice.header = "Stovari";
        notice.message = text;
        notice.level = platform::UserAlert::Level::Caution;
        notice.staysUntilAnswered = false;
        // Without a notification server the log's WARN line is all there is.
        platform::UserAlert::post(notice);
    };
    environment.terminate = [] { QApplication::quit(); };
    environment.watchSessionActivation = [&session](std::function<void()> activated) {
        return session.watch(std::move(activated));
    };
    Controller controller(environment);
    controller.awakeFromNib();
    if (!link.empty()) handler.addRequest(link);
    int status = QApplication::exec();
    // A notice of the way out goes before the program does.
    platform::UserAlert::waitForPostedAlerts();
    return status;
}
