#include "pane/QuitOnSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace {

int signalPipe[2] = {-1, -1};

void signalReceived(int) {
    char byte = 1;
    (void)!write(signalPipe[1], &byte, 1);
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
    if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated,
                     [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = signalReceived;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals() = default;
