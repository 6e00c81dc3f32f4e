// The tray app: the backup's status icon and menu, the service's message window and the
// handler of "stovari:" links. One runs per user; a second start hands its link (if any) to
// the first and ends. SIGINT and SIGTERM end it cleanly.
#include <QApplication>

#include "common/UTCLogger.h"
#include "pane/AgentBus.h"
#include "pane/QtMainQueue.h"
#include "pane/QuitOnSignals.h"
#include "pane/STVAutoLogin.h"
#include "platform/SystemPaths.h"
#include "tray/Controller.h"
#include "tray/InternetCheck.h"
#include "tray/STVURLNotificationHandler.h"
#include "tray/SessionActivation.h"
#include "tray/SystemCommands.h"
#include "tray/UrlHandoff.h"

int main(int argc, char** argv) {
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
    WebSiteReachability internet(
        mainQueue, webSite,
        WebSiteReachability::connectToSetting(WebSiteReachability::hostOf(webSite)));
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
    environment.terminate = [] { QApplication::quit(); };
    environment.watchSessionActivation = [&session](std::function<void()> activated) {
        return session.watch(std::move(activated));
    };
    Controller controller(environment);
    controller.awakeFromNib();
    if (!link.empty()) handler.addRequest(link);
    return QApplication::exec();
}
