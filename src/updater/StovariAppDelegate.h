#pragma once

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class InstallerAlerts;
class QProcess;
class UDPServer;
class UpdaterWindow;

namespace updater {

// Carries out one background update: starts the package fetcher with the package's address and
// this tool's listener, shows what the fetcher reports (unless silent), and once the download
// is complete asks the root daemon to install it, then quits. The daemon answers once the update
// launcher has checked the package: a refusal (not signed, not newer, no setup program) is an
// error like the others, with the launcher's sentence saying why. Errors of the fetcher, and a
// fetcher that ends without finishing the download, are alerts, or desktop notices when silent
// (a silent tool shows no window and waits for nobody); the tool's own start-up errors are
// shown only when not silent. An alert says what happened in a sentence the user understands,
// with what the tools saw below it; a notice says the sentence. One failure is told once, and
// the tool quits after it, with a non-zero exit status.
//
// Threads: the main thread owns the window, the alerts and every change of them; the listener
// thread only receives and hands each message to the main thread.
class StovariAppDelegate : public QObject {
  public:
    // How long the root daemon is asked to install a complete download before the tool gives
    // up, and how often within that time.
    static constexpr std::chrono::seconds kDaemonWait{10};
    static constexpr std::chrono::milliseconds kDaemonRetry{500};
    // How long after the fetcher ended its last message may still be on its way.
    static constexpr std::chrono::milliseconds kFetcherLastWords{1000};

    struct Options {
        std::optional<std::string> url;
        bool silentMode = false;
    };
    // "-url <address>" and "-silentMode <any value>" (any value turns silent mode on).
    static Options optionsFromArguments(const std::vector<std::string>& arguments);

    // The fetcher and the launcher are looked for in `resourceFolder`; `quit` ends the program.
    StovariAppDelegate(std::string resourceFolder, InstallerAlerts& alerts,
                       std::function<void()> quit);
    ~StovariAppDelegate() override;

    void applicationDidFinishLaunching(const Options& options);

    // On any thread: the message is acted on in the main thread.
    void handleMessageFromPackageFetcher(const std::string& text);

    void updateProgressBarIndicator(int value);
    void updateProgressBarMessage(const std::string& text);
    // An alert: the sentence for the user, and below it the detail (what the tools saw).
    void showError(const std::string& sentence, const std::string& detail);
    // The alert (or when silent a notice with the sentence), then the tool quits; once only.
    void showErrorAndExit(const std::string& sentence, const std::string& detail);
    bool areYouSureWantToCancelUpdate();
    void stopDownloadProcess();
    void cancelUpdateButtonPressed();
    bool windowShouldClose();

    UpdaterWindow& window() const { return *window_; }
    pid_t packageFetcherPID() const { return packageFetcherPID_; }
    bool updateStarted() const { return updateStarted_; }
    // 0 unless the update failed.
    int exitStatus() const { return exitStatus_; }
    void setDaemonWait(std::chrono::milliseconds wait) { daemonWait_ = wait; }

  private:
    void beginUpdate();
    bool setupServer();
    bool downloadUpdateApplication();
    void runApplication();
    void updateHandedOver(bool started, const std::string& why);
    void act(const std::vector<std::string>& words);
    void packageFetcherEnded(int exitCode, bool crashed);
    // An alert, or when silent a desktop notice.
    void tellUser(const std::string& sentence, const std::string& detail);
    void failAndQuit(const std::string& log, int code);
    void quit();

    std::string resourceFolder_;
    InstallerAlerts& alerts_;
    std::function<void()> quit_;
    std::unique_ptr<UpdaterWindow> window_;
    std::unique_ptr<UDPServer> udpServer_;
    std::unique_ptr<QProcess> packageFetcher_;
    std::thread serving_;
    std::thread handingOver_;
    std::chrono::milliseconds daemonWait_ = kDaemonWait;
    std::string downloadURL_;
    std::string packageFetcherPath_;
    std::string updateLauncherPath_;
    pid_t packageFetcherPID_ = -1;
    bool updateStarted_ = false;
    bool silentMode_ = false;
    bool quitting_ = false;
    bool failed_ = false;  // the user has been told of a failure
    int exitStatus_ = 0;
};

}  // namespace updater
