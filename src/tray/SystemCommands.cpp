/*
 * Runs programs, opens addresses and folders and sends one session-bus signal for the tray, and
 * keeps track of the settings windows it starts. Programs are given as a vector whose first
 * element is the program itself. SettingsWindows holds one QProcess per started window: open()
 * adds one, endAll() ends those still running, and the destructor lets go of them.
 */
#include "tray/SystemCommands.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <algorithm>

#include "common/STVLogger.h"
#include "connector/DesktopNotifications.h"

extern char** environ;

namespace {

// QProcess takes the program apart from its arguments, so the first element is left out: {"a",
// "b", "c"} gives ["b", "c"].
QStringList argumentsOf(const std::vector<std::string>& argv) {
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    return arguments;
}

}  // namespace

bool SystemCommands::runAndWait(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> pointers;
    // The pointers borrow the strings in argv, which outlives the call; the spawn needs a null
    // pointer after the last.
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", "Could not start " + argv[0],
                                                false);
        return false;
    }
    int status = 0;
    // A signal handler may interrupt the wait; it is taken up again, or the child's status would
    // be lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SystemCommands::startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    return QProcess::startDetached(QString::fromStdString(argv[0]), argumentsOf(argv));
}

bool SystemCommands::openInBrowser(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// fromLocalFile keeps characters that a URL would read as syntax: the '#' in /home/a#b stays in
// the path.
bool SystemCommands::openFolder(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void SystemCommands::postChangeStateSDriveDesktopIcon() {
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kDesktopNotificationPath),
                                   QString::fromLatin1(kDesktopNotificationInterface),
                                   QString::fromLatin1(kChangeStateSDriveDesktopIconNotification));
    // True means only that the message was queued, not that anyone listens.
    if (!QDBusConnection::sessionBus().send(signal)) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "", "The drive could not be told of its desktop link", false);
    }
}

SettingsWindows::SettingsWindows(std::string program) : program_(std::move(program)) {}

SettingsWindows::~SettingsWindows() {
    // A window the user still works in outlives the tray: its process object, which would end
    // it, is let go on purpose.
    for (auto& process : processes_)
        if (process->state() != QProcess::NotRunning) (void)process.release();
}

bool SettingsWindows::open() {
    // Ended windows are dropped first, so the list does not grow with each one opened and closed.
    processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                    [](const auto& process) {
                                        return process->state() == QProcess::NotRunning;
                                    }),
                     processes_.end());
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QString::fromStdString(program_), {});
    if (!process->waitForStarted(10000)) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", "Could not start " + program_,
                                                false);
        return false;
    }
    processes_.push_back(std::move(process));
    return true;
}

// Windows are ended one after another, each given 5 seconds before it is killed: three that ignore
// the request take about 15 seconds.
void SettingsWindows::endAll() {
    for (auto& process : processes_) {
        if (process->state() == QProcess::NotRunning) continue;
        process->terminate();
        if (!process->waitForFinished(5000)) process->kill();
    }
}

size_t SettingsWindows::running() const {
    return std::count_if(processes_.begin(), processes_.end(), [](const auto& process) {
        return process->state() != QProcess::NotRunning;
    });
}
