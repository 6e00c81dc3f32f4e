// The settings application. Until its screens are built it shows one line: whether the agent
// is there and whether it is logged in. SIGINT and SIGTERM end it cleanly.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>

#include "pane/DesktopServices.h"
#include "pane/QtMainQueue.h"
#include "pane/STVDaemonConnector.h"
#include "platform/NotificationCenter.h"

namespace {

int signalPipe[2] = {-1, -1};

void signalReceived(int) {
    char byte = 1;
    (void)!write(signalPipe[1], &byte, 1);
}

const char* statusText(uint64_t status) {
    switch (status) {
        case kUserConnectorStatusLoggedOut:
            return "Stovari: logged out";
        case kUserConnectorStatusLoggingIn:
            return "Stovari: logging in";
        case kUserConnectorStatusLoggedIn:
            return "Stovari: logged in";
        default:
            return "Stovari: the agent is not running";
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("stovari-settings");
    if (pipe(signalPipe) != 0) return 1;
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] { QApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = signalReceived;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    postDesktopSettingsChanges();
    QtMainQueue mainQueue;
    STVDaemonConnector::Environment environment;
    environment.openURL = openURLInBrowser;
    STVDaemonConnector connector(mainQueue, environment);

    QLabel window;
    window.setMinimumWidth(360);
    window.setAlignment(Qt::AlignCenter);
    window.setText(statusText(connector.status()));
    platform::NotificationCenter::Observation statusChanged;
    statusChanged.start(
        {kIUserConnectorStatusChangedNotification}, static_cast<const IUserConnector*>(&connector),
        [&](const platform::Notification&) { window.setText(statusText(connector.status())); });
    window.show();
    return QApplication::exec();
}
