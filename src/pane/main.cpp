// The settings window. SIGINT and SIGTERM end it cleanly.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "pane/ComStovariPreferencePane.h"
#include "pane/DesktopServices.h"
#include "pane/STVApplicationServiceFacade.h"
#include "platform/SystemPaths.h"

namespace {

int signalPipe[2] = {-1, -1};

void signalReceived(int) {
    char byte = 1;
    (void)!write(signalPipe[1], &byte, 1);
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
    int status = 0;
    {
        ComStovariPreferencePane window(platform::paths::systemApplicationSupport());
        window.show();
        status = QApplication::exec();
    }
    // The agent connection goes before the event loop it runs on.
    STVApplicationServiceFacade::tearDown();
    return status;
}
