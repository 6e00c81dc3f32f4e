// StovariUpdater: downloads and installs an update in the background. The tray starts it with
// "-url <package address>" (and "-silentMode true" for a silent update).
#include <QApplication>
#include <string>
#include <vector>

#include "installer/InstallerAlerts.h"
#include "updater/StovariAppDelegate.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    QApplication application(argc, argv);
    application.setApplicationName("Stovari Update");
    application.setQuitOnLastWindowClosed(false);

    MessageBoxAlerts alerts;
    updater::StovariAppDelegate delegate(
        QCoreApplication::applicationDirPath().toStdString(), alerts, [] {
            // Also before the event loop runs: the quit waits for it.
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    delegate.applicationDidFinishLaunching(
        updater::StovariAppDelegate::optionsFromArguments(arguments));
    const int status = application.exec();
    return status != 0 ? status : delegate.exitStatus();
}
