/*
 * Drives one update from the Qt event loop. applicationDidFinishLaunching checks the two helper
 * programs and the address, then beginUpdate starts the listener and, with the listener's address,
 * the fetcher process. A message goes from the listener thread through
 * handleMessageFromPackageFetcher to act in the main thread, and the run command starts a second
 * thread that asks the daemon and reports to updateHandedOver. The flags quitting_ and failed_,
 * and whether handingOver_ is joinable, decide which late events still count, so they are read and
 * changed in the main thread only.
 */
#include "updater/StovariAppDelegate.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/CommandParser.h"
#include "common/LocalMessages.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/UDPServer.h"
#include "installer/InstallerAlerts.h"
#include "update/UpdatePaths.h"
#include "updater/UpdaterWindow.h"

namespace updater {
namespace {

constexpr char kErrorTitle[] = "Stovari Update error";
constexpr char kCannotStart[] = "The update could not be started.";
constexpr char kNotInstalled[] = "The update was not installed.";

void log(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string internalError(int code) {
    return "Stovari Update internal error. (Error code: " + std::to_string(code) + ")";
}

// An error text of the download tool: a sentence for the user on its first line, what the tool
// saw on the lines below.
std::pair<std::string, std::string> sentenceAndDetail(const std::string& text) {
    // Only the first newline splits: "A\nB\nC" gives "A" and "B\nC", and a text without one has an
    // empty detail.
    size_t end = text.find('\n');
    if (end == std::string::npos) return {text, ""};
    return {text.substr(0, end), text.substr(end + 1)};
}

}  // namespace

StovariAppDelegate::Options StovariAppDelegate::optionsFromArguments(
    const std::vector<std::string>& arguments) {
    Options options;
    // The bound keeps arguments[i + 1] valid, so a flag that is the last word is ignored: "-url"
    // with nothing after it leaves url empty, which ends in error -3. When -url is repeated, the
    // last one wins.
    for (size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-url") options.url = arguments[i + 1];
        if (arguments[i] == "-silentMode") options.silentMode = true;
    }
    return options;
}

StovariAppDelegate::StovariAppDelegate(std::string resourceFolder, InstallerAlerts& alerts,
                                       std::function<void()> quit)
    : resourceFolder_(std::move(resourceFolder)),
      alerts_(alerts),
      quit_(std::move(quit)),
      window_(std::make_unique<UpdaterWindow>()) {
    // The window's closing does not end the program, since main turns off quitting on the last
    // closed window; an agreed close therefore calls quit here.
    window_->setShouldClose([this] {
        bool close = windowShouldClose();
        if (close) this->quit();
        return close;
    });
    QObject::connect(window_->cancelButton(), &QPushButton::clicked, this,
                     [this] { cancelUpdateButtonPressed(); });
}

// The order matters: the QProcess destructor would kill a running fetcher, so its object is
// released first. The server is stopped before the join, which waits for serve() to return. Both
// threads use this object and must have ended before its members go.
StovariAppDelegate::~StovariAppDelegate() {
    // A fetcher still at work is left alone: it ends by itself (a cancel has told it to).
    if (packageFetcher_ && packageFetcher_->state() != QProcess::NotRunning)
        (void)packageFetcher_.release();
    if (udpServer_) udpServer_->stopServer();
    if (serving_.joinable()) serving_.join();
    if (handingOver_.joinable()) handingOver_.join();
}

// The checks run before the window is shown, and the first that fails ends the run. The codes -1
// to -4 appear only in the error text; the exit status is 1 for each.
void StovariAppDelegate::applicationDidFinishLaunching(const Options& options) {
    updateStarted_ = false;
    silentMode_ = options.silentMode;
    packageFetcherPath_ = resourceFolder_ + "/" + UpdatePaths::kPackageFetcherName;
    updateLauncherPath_ = resourceFolder_ + "/" + UpdatePaths::kUpdateLauncherName;
    if (access(packageFetcherPath_.c_str(), X_OK) != 0) {
        return failAndQuit("Cannot locate PackageFetcher", -1);
    }
    if (access(updateLauncherPath_.c_str(), X_OK) != 0) {
        return failAndQuit("Cannot locate UpdateLauncher", -2);
    }
    if (!options.url) {
        return failAndQuit(
            "Usage: -url <URL address with update application zip/dmg archive> [-silentMode "
            "true/false]",
            -3);
    }
    downloadURL_ = *options.url;
    if (!silentMode_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    beginUpdate();
}

void StovariAppDelegate::beginUpdate() {
    updateStarted_ = true;
    if (!setupServer()) return failAndQuit("Cannot setup server", -4);
    if (!downloadUpdateApplication()) {
        log("Cannot download update application from URL:" + downloadURL_);
        exitStatus_ = 1;
        showError(kCannotStart, "The download tool could not be started. (Error code: 1)");
        quit();
    }
}

// The callback is set before the thread starts, so no message can arrive without a handler. The
// thread holds a plain pointer to the server, which udpServer_ must keep alive until serving_ is
// joined.
bool StovariAppDelegate::setupServer() {
    if (udpServer_) return true;
    auto server = std::make_unique<UDPServer>();
    if (!server->setupLocalServer()) return false;
    server->setCallbackOnReceiveData(
        [this](const std::optional<std::string>& text, const UDPServer::Sender&) {
            if (text) handleMessageFromPackageFetcher(*text);
        });
    udpServer_ = std::move(server);
    serving_ = std::thread([server = udpServer_.get()] { server->serve(); });
    return true;
}

// Needs setupServer to have succeeded, because the listener's address is dereferenced unchecked.
bool StovariAppDelegate::downloadUpdateApplication() {
    QStringList arguments = {QString::fromStdString(downloadURL_),
                             QString::fromStdString(*udpServer_->getServerAddress()), "0"};
    packageFetcher_ = std::make_unique<QProcess>();
    packageFetcher_->setProcessChannelMode(QProcess::ForwardedChannels);
    packageFetcher_->start(QString::fromStdString(packageFetcherPath_), arguments);
    if (!packageFetcher_->waitForStarted()) {
        log("Cannot launch packageFetcher at path:" + packageFetcherPath_ + "\narguments" +
            arguments.join(' ').toStdString());
        packageFetcher_.reset();
        return false;
    }
    packageFetcherPID_ = static_cast<pid_t>(packageFetcher_->processId());
    QObject::connect(packageFetcher_.get(), &QProcess::finished, this,
                     [this](int exitCode, QProcess::ExitStatus status) {
                         packageFetcherEnded(exitCode, status == QProcess::CrashExit);
                     });
    return true;
}

// A crash takes precedence over the exit code. With status 3 the detail reads "The download tool
// ended with status 3. (Error code: 2)"; the 2 is the same for every such ending. A joinable
// handingOver_ means the run command came, so the fetcher's end is the normal one.
void StovariAppDelegate::packageFetcherEnded(int exitCode, bool crashed) {
    // Its last message, sent just before it ended, may still be on its way to the listener.
    QTimer::singleShot(kFetcherLastWords, this, [this, exitCode, crashed] {
        if (quitting_ || handingOver_.joinable()) return;
        // The tool told of its failure already, and the user may still be reading it.
        if (failed_) return;
        std::string why =
            crashed ? "The download tool ended abnormally."
            : exitCode == 0
                ? "The download tool ended before the update was downloaded."
                : "The download tool ended with status " + std::to_string(exitCode) + ".";
        log("Update Tool error - " + why);
        showErrorAndExit("The update could not be downloaded.", why + " (Error code: 2)");
    });
}

void StovariAppDelegate::handleMessageFromPackageFetcher(const std::string& text) {
    log("Handle message from download tool:" + text);
    auto words = CommandParser::parseCommandString(text);
    if (words.empty()) {
        log("Cannot handle message, because parsed count are <1 :" + text);
        return;
    }
    // Runs in the listener thread and so touches no member but passes on a copy of the words.
    // Queued calls keep their order, so progress and errors are handled as they arrived.
    QMetaObject::invokeMethod(
        this, [this, words] { act(words); }, Qt::QueuedConnection);
}

// words is never empty here, as the caller drops empty messages. A command that is unknown or has
// the wrong number of words is ignored, and text that is no number counts as progress 0.
void StovariAppDelegate::act(const std::vector<std::string>& words) {
    if (quitting_) return;
    const std::string& command = words[0];
    if (command == LocalMessages::kRunUpdateApplicationAndExit) {
        runApplication();
    } else if (command == LocalMessages::kUpdateProgressBar && words.size() == 2) {
        updateProgressBarIndicator(std::atoi(words[1].c_str()));
    } else if (command == LocalMessages::kUpdateProgressBarMessage && words.size() == 2) {
        updateProgressBarMessage(words[1]);
    } else if (command == LocalMessages::kShowErrorAndExit && words.size() == 3) {
        auto [sentence, detail] = sentenceAndDetail(words[1]);
        showErrorAndExit(sentence, detail);
    }
}

void StovariAppDelegate::updateProgressBarIndicator(int value) {
    // The window starts with the range 0 to 0, which Qt draws as a busy bar; the first figure
    // turns it into a percentage. QProgressBar ignores a value outside the range.
    window_->progressBarIndicator()->setRange(0, 100);
    window_->progressBarIndicator()->setValue(value);
}

void StovariAppDelegate::updateProgressBarMessage(const std::string& text) {
    window_->progressBarMessage()->setText(QString::fromStdString(text));
}

// Unlike showErrorAndExit, this sets neither failed_ nor the exit status and does not quit; the
// callers in this class do the last two themselves.
void StovariAppDelegate::showError(const std::string& sentence, const std::string& detail) {
    window_->showFailure(sentence);
    if (silentMode_) return;
    alerts_.show(InstallerAlerts::Kind::Error, sentence, detail, "OK", "");
}

void StovariAppDelegate::showErrorAndExit(const std::string& sentence, const std::string& detail) {
    // One failure, one alert: whatever else goes wrong meanwhile (the fetcher ending after its
    // report, a second report) is only logged, also while the alert waits for the user.
    if (failed_) {
        log("Update Tool error, not shown - " + sentence + " " + detail);
        return;
    }
    failed_ = true;
    exitStatus_ = 1;
    window_->showFailure(sentence);
    tellUser(sentence, detail);
    quit();
}

void StovariAppDelegate::tellUser(const std::string& sentence, const std::string& detail) {
    // Silent: nobody may be there to dismiss an alert, and the tool must end all the same. A
    // notice carries the sentence alone; the detail goes to the log.
    if (silentMode_) {
        log("Update Tool error - " + sentence + " " + detail);
        alerts_.notify(kErrorTitle, sentence);
    } else {
        alerts_.show(InstallerAlerts::Kind::Error, sentence, detail, "OK", "");
    }
}

bool StovariAppDelegate::areYouSureWantToCancelUpdate() {
    // "No" comes first and answers 0, so anything else counts as consent to cancel.
    return alerts_.show(InstallerAlerts::Kind::Question, "Do you want to cancel update process?",
                        "", "No", "Yes") != 0;
}

void StovariAppDelegate::stopDownloadProcess() {
    // The test matters: kill with -1, the value before a fetcher has started, would signal every
    // process the user may signal, and 0 the tool's own process group.
    if (packageFetcherPID_ > 0) kill(packageFetcherPID_, SIGUSR1);
    if (udpServer_) udpServer_->stopServer();
}

// exitStatus_ is left as it is, so cancelling an update that has not failed ends the tool with
// status 0.
void StovariAppDelegate::cancelUpdateButtonPressed() {
    if (!areYouSureWantToCancelUpdate()) return;
    stopDownloadProcess();
    quit();
}

// Before the update starts, or once the tool is quitting, there is nothing to ask about. On
// consent this only stops the download; the callback set in the constructor does the quitting.
bool StovariAppDelegate::windowShouldClose() {
    if (!updateStarted_ || quitting_) return true;
    if (!areYouSureWantToCancelUpdate()) return false;
    stopDownloadProcess();
    return true;
}

void StovariAppDelegate::runApplication() {
    // A thread stays joinable after its work is done, and only the destructor joins it, so one
    // delegate hands over at most once.
    if (handingOver_.joinable()) return;  // asked already
    // The daemon may be starting again (its unit restarts it): it is asked again for a bounded
    // time, away from the window, which stays responsive meanwhile.
    handingOver_ = std::thread([this, wait = daemonWait_] {
        auto deadline = std::chrono::steady_clock::now() + wait;
        bool started = false;
        std::string error;
        for (;;) {
            StVDaemonIPCConnector daemon;
            // The daemon answers once the launcher has looked at the package.
            daemon.setAnswerTimeout(LocalMessages::kUpdateVerdictWait + kDaemonWait);
            if (!daemon.connect()) {
                error = "The Stovari daemon, which installs updates, is not running: the file " +
                        StVDaemonIPCConnector::portFilePath() +
                        " that names its sockets could not be read.";
            } else {
                // The test below compares the exact words of the error; if they changed in the
                // connector, a missing answer would end the loop instead of being retried.
                started = daemon.requestUpdate(&error);
                // An answer that is no start (busy, no package) is final.
                if (started || error != "The root daemon did not answer.") break;
            }
            // Stops when the next try would fall on or after the deadline. With a wait of 10 s and
            // quick failures, tries come about every 0.5 s, the last near 9.5 s. The deadline is
            // not checked during a try, and even a wait of 0 allows one.
            if (std::chrono::steady_clock::now() + kDaemonRetry >= deadline) break;
            std::this_thread::sleep_for(kDaemonRetry);
        }
        QMetaObject::invokeMethod(
            this, [this, started, error] { updateHandedOver(started, error); },
            Qt::QueuedConnection);
    });
}

// A start leaves the exit status at 0 and ignores why. Otherwise the silent text is one line,
// kNotInstalled followed by why, because tellUser would put a separate detail only in the log.
void StovariAppDelegate::updateHandedOver(bool started, const std::string& why) {
    if (started) return quit();
    log("Update Tool error - " + why);
    // Why is a sentence for the user as well (the launcher's, the daemon's): a notice, which
    // has room for one text only, carries both.
    if (silentMode_) return showErrorAndExit(std::string(kNotInstalled) + " " + why, "");
    showErrorAndExit(kNotInstalled, why);
}

void StovariAppDelegate::failAndQuit(const std::string& line, int code) {
    log(line);
    exitStatus_ = 1;
    showError(kCannotStart, internalError(code));
    quit();
}

// The flag is set before quit_ runs, so quit_ is called once at most, and act and the fetcher's
// timer do nothing from then on.
void StovariAppDelegate::quit() {
    if (quitting_) return;
    quitting_ = true;
    quit_();
}

}  // namespace updater
