// Stovari Installer: installs the product interactively with administrator rights, showing the
// progress that its setup engine (installed beside it) reports.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <cstdio>

#include "installer/InstallerAlerts.h"
#include "installer/StovariAppDelegate.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    QApplication application(argc, argv);
    application.setApplicationName("Stovari Installer");
    application.setQuitOnLastWindowClosed(false);

    MessageBoxAlerts alerts;
    std::string engine = (QCoreApplication::applicationDirPath() + "/SetupEngine").toStdString();
    StovariAppDelegate delegate(engine, alerts, [] { QCoreApplication::quit(); });
    delegate.applicationDidFinishLaunching(StovariAppDelegate::silentModeFromArguments(arguments));
    int status = application.exec();
    // After "Cancel" the thread that waits for the engine may still run: end without tearing
    // down what it uses.
    std::fflush(nullptr);
    _exit(status);
}
