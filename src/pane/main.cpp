// The settings window. It logs to the user's log folder, as the other programs do (so the
// support archive holds its lines). SIGINT and SIGTERM end it cleanly.
#include <QApplication>

#include "common/STVLogger.h"
#include "common/UTCLogger.h"
#include "pane/ComStovariPreferencePane.h"
#include "pane/DesktopServices.h"
#include "pane/QuitOnSignals.h"
#include "pane/STVApplicationServiceFacade.h"
#include "platform/SystemPaths.h"

int main(int argc, char** argv) {
    redirectSTDIO();
    STVLogger::defaultLogger().create();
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
