#pragma once

#include <memory>

class QSocketNotifier;

// Ends the Qt application's event loop cleanly on SIGINT or SIGTERM, whatever its windows would
// answer to a close: the handler only writes a byte into a pipe, which the event loop reads. One
// per program, made after the application; its end gives the signals their default effect back.
class QuitOnSignals {
  public:
    QuitOnSignals();
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

    // False when the pipe could not be made; the signals then keep their default effect.
    bool installed() const { return notifier_ != nullptr; }

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};
