// The settings window. SIGINT and SIGTERM end it cleanly.
#include <QApplication>

#include "pane/ComStovariPreferencePane.h"
#include "pane/DesktopServices.h"
#include "pane/QuitOnSignals.h"
#include "pane/STVApplicationServiceFacade.h"
#include "platform/SystemPaths.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("stovari-settings");
    QuitOnSignals quitOnSignals;
    if (!quitOnSignals.installed()) return 1;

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
