/*
 * Drives the installer from launch to quit. The main thread shows the window and, after a short
 * timer, starts an installation thread that runs the engine with administrator rights and waits
 * for its end. Meanwhile a listener thread receives the engine's messages and sends back the
 * answers the interface controller gives. Both threads leave changes to the window to the main
 * thread. The installation thread's last act is to queue installationComplete(), which joins it
 * and quits; Cancel quits without waiting for either thread.
 */
#include "installer/StovariAppDelegate.h"

#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "install/AuthorizationHelper.h"
#include "install/InstallerChannel.h"
#include "installer/InstallerAlerts.h"
#include "installer/InstallerInterfaceController.h"
#include "installer/InstallerWindow.h"

namespace {

constexpr char kCancelled[] = "The installation was cancelled";

}  // namespace

StovariAppDelegate::StovariAppDelegate(std::string enginePath, InstallerAlerts& alerts,
                                       std::function<void()> quit)
    : enginePath_(std::move(enginePath)),
      alerts_(alerts),
      quit_(std::move(quit)),
      window_(std::make_unique<InstallerWindow>()),
      installerInterfaceController_(std::make_unique<InstallerInterfaceController>(
          window_->progressMessageUI(), window_->progressIndicatorUI(), alerts)) {
    // Passing this as the context ends the connection when the delegate is destroyed.
    QObject::connect(window_->cancelButton(), &QPushButton::clicked, this,
                     [this] { cancelInstallation(); });
}

StovariAppDelegate::~StovariAppDelegate() {
    // After "Cancel" the engine goes on by itself; its waiting thread ends with the program.
    if (installation_.joinable()) installation_.detach();
}

bool StovariAppDelegate::silentModeFromArguments(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        // The first "-silentMode" decides. It means on unless one of the four words of refusal
        // follows, so "-silentMode yes" and "-silentMode -other" both turn it on.
        if (arguments[i] != "-silentMode") continue;
        if (i + 1 == arguments.size()) return true;
        const std::string& value = arguments[i + 1];
        return !(value == "false" || value == "NO" || value == "no" || value == "0");
    }
    return false;
}

void StovariAppDelegate::applicationDidFinishLaunching(bool silentMode) {
    canQuitApplication_ = true;
    window_->fillFeatureList();
    window_->progressMessageUI()->setText("Preparing installation");
    silentMode_ = silentMode;
    installerInterfaceController_->setSilentMode(silentMode);
    if (!silentMode) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    // The timer returns control to the event loop first, so the window can be drawn before the
    // work begins.
    QTimer::singleShot(100, this, [this] { beginInstallation(); });
}

void StovariAppDelegate::beginInstallation() {
    canQuitApplication_ = false;
    // The helper is obtained before a thread is started. When that fails, installationComplete()
    // is called directly and finds no thread to join.
    if (!authorizationHelper_) {
        std::string error;
        authorizationHelper_ = AuthorizationHelper::authorizationHelper(&error);
        if (!authorizationHelper_) {
            std::fprintf(stderr, "Stovari Installer: %s\n", error.c_str());
            showCriticalError(kCancelled,
                              "Installing Stovari needs administrator rights, which are asked for "
                              "with pkexec, and pkexec cannot be used here (" +
                                  error +
                                  "). Nothing was installed. Please install pkexec, or ask your "
                                  "administrator to install Stovari.");
            installationComplete();
            return;
        }
    }
    installation_ = std::thread([this] { startInstallation(); });
}

// On the installation thread: everything shown goes through the main thread.
void StovariAppDelegate::startInstallation() {
    // The blocking call lets a step use the caller's locals by reference, since they outlive it.
    // It must not be used from the main thread, which would then wait for itself.
    auto onMain = [this](std::function<void()> step) {
        QMetaObject::invokeMethod(this, std::move(step), Qt::BlockingQueuedConnection);
    };
    auto fail = [&](const std::string& label, const std::string& text) {
        onMain([&] { showCriticalError(label, text); });
        // Completion is queued without waiting, because installationComplete() joins this very
        // thread: with a blocking call each thread would wait for the other. The alert before it
        // does block, so the user has seen it before the program quits.
        QMetaObject::invokeMethod(
            this, [this] { installationComplete(); }, Qt::QueuedConnection);
    };
    if (access(enginePath_.c_str(), X_OK) != 0) {
        fail("Internal Installer error",
             "Cannot locate installer core. Installer seems to be corrupt. (Error code: -3)");
        return;
    }
    std::string error;
    auto pair = InstallerChannel::makePair(&error);
    if (!pair) {
        std::fprintf(stderr, "Stovari Installer: %s\n", error.c_str());
        fail("Internal installer error",
             "Internal installer error. Installer seems to be corrupt (Error code: -7)");
        return;
    }
    // The listener answers the engine's alerts; it ends when the engine's end of the pair is
    // closed, which happens only when the engine and this thread have let it go.
    std::shared_ptr<InstallerChannel> listener = std::move(pair->installer);
    // Listening needs a thread of its own, as executeTool() holds this one until the engine ends,
    // and the engine may be waiting for an answer in the meantime. The lambda shares ownership of
    // the channel but merely borrows the controller.
    std::thread server([listener, controller = installerInterfaceController_.get()] {
        while (auto message = listener->receive()) {
            std::string answer = controller->handleMessageFromSetupEngine(*message);
            if (!answer.empty()) listener->send(answer);
        }
    });

    AuthorizationHelper::Outcome outcome;
    {
        // The inner block closes this thread's copy of the engine's end before the join below. If
        // it stayed open, receive() would keep waiting and the join would never return.
        platform::FileDescriptor engineEnd = std::move(pair->engine);
        outcome = authorizationHelper_->executeTool(
            enginePath_,
            {"-serverAddress", InstallerChannel::kInheritedAddress, "-serverPort",
             std::to_string(STDIN_FILENO)},
            nullptr, engineEnd.get());
    }
    // The listener works through the remaining messages first, so alerts from the engine come
    // before whatever is shown below.
    server.join();
    // Only a failure to start is shown here. An engine that ran has reported its failed actions
    // through the channel, so its exit status, such as 2 for a stopped run, is just logged.
    if (!outcome.started) {
        std::fprintf(stderr, "Stovari Installer: %s\n", outcome.error.c_str());
        onMain([&] {
            showCriticalError(kCancelled,
                              "Installing Stovari needs administrator rights, and they were not "
                              "given (" +
                                  outcome.error + "). Nothing was installed.");
        });
    } else {
        std::fprintf(stderr, "Stovari Installer: the installer core ended with status %d\n",
                     outcome.exitStatus);
    }
    QMetaObject::invokeMethod(
        this, [this] { installationComplete(); }, Qt::QueuedConnection);
}

// This does not stop the engine or join the thread; a running installation is left to the
// destructor. The window must be closable before quit_(), as it would otherwise refuse the close
// that comes with quitting.
void StovariAppDelegate::cancelInstallation() {
    canQuitApplication_ = true;
    window_->setClosable(true);
    quit_();
}

void StovariAppDelegate::installationComplete() {
    // Runs on the main thread. The installation thread queued this call as its last step, so the
    // join is short.
    if (installation_.joinable()) installation_.join();
    canQuitApplication_ = true;
    window_->setClosable(true);
    quit_();
}

void StovariAppDelegate::showCriticalError(const std::string& label, const std::string& text) {
    // Silent mode returns at once, so an unattended run never waits for a click.
    if (silentMode_) return;
    alerts_.show(InstallerAlerts::Kind::Error, label, text, "OK", "");
}
