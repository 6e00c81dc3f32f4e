#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/RunLoop.h"

namespace platform {

// Watches one file descriptor for readability and/or writability on one run loop. Whenever the
// loop runs a mode the source is scheduled for and the descriptor is ready, the callback runs on
// the loop's thread with the events that are ready (a hang-up or error counts as both); that
// ends the run as one handled source. Readiness is level-triggered: a descriptor left ready is
// reported again on the next run. Use non-blocking descriptors: readiness may be stale.
//
// The loop keeps the source until remove(); remove it before closing the descriptor. Removed on
// the loop's thread, the callback never runs again. A source added to a dead loop is removed
// from the start. Several sources may watch the same descriptor.
class FdSource {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    static constexpr unsigned kReadable = 1;
    static constexpr unsigned kWritable = 2;
    using Callback = std::function<void(int fd, unsigned events)>;

    static std::shared_ptr<FdSource> add(RunLoop& loop, int fd, unsigned events, Callback callback,
                                         std::string_view mode = RunLoop::kDefaultMode);

    FdSource(Passkey, std::shared_ptr<RunLoop> loop, int fd, unsigned events, std::string_view mode,
             Callback callback);
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    int fd() const { return fd_; }
    unsigned events() const { return events_; }
    // Changes the events watched; none (0) pauses the source.
    void setEvents(unsigned events);
    void remove();
    bool isValid() const { return valid_; }

  private:
    friend class RunLoop;

    const std::weak_ptr<RunLoop> loop_;
    const int fd_;
    const std::string mode_;
    // Released at removal, so that a source no longer holds what its callback captured.
    std::shared_ptr<const Callback> callback_;  // guarded by the loop's mutex
    std::atomic<unsigned> events_;
    std::atomic<bool> valid_{true};
};

}  // namespace platform
