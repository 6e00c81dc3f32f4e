#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// The events a file-event stream's consumer has taken and not yet finished with, and how many
// may wait. A stream given one (FileEventStreamLimits::backlog) stops reading the kernel's events
// while its own undelivered events and the consumer's reach that many, and reads again once the
// consumer is down to half of it: a burst of changes costs the consumer's memory for at most that
// many events. The kernel keeps what happens meanwhile; when its queue overflows, the stream
// reports the roots as changes lost, so the consumer compares them with the disk.
//
// Thread-safe: the consumer counts on any thread.
class FileEventBacklog {
  public:
    explicit FileEventBacklog(std::size_t most);
    FileEventBacklog(const FileEventBacklog&) = delete;
    FileEventBacklog& operator=(const FileEventBacklog&) = delete;

    std::size_t most() const { return most_; }
    std::size_t waiting() const { return waiting_; }

    // `item` counts as waiting until its last owner lets it go.
    template <typename T>
    static std::shared_ptr<T> hold(const std::shared_ptr<FileEventBacklog>& backlog,
                                   std::unique_ptr<T> item) {
        if (!backlog) return item;
        backlog->waiting_.fetch_add(1);
        return std::shared_ptr<T>(item.release(), [backlog](T* finished) {
            delete finished;
            backlog->finish();
        });
    }

    // For the stream. `wake` is called (on the consumer's thread, so it should only queue work)
    // once the consumer is down to half after wantWake(); none to stop.
    void setWake(std::function<void()> wake);
    void wantWake() { wakeWanted_ = true; }

  private:
    void finish();

    const std::size_t most_;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> wakeWanted_{false};
    std::mutex wakeLock_;
    std::function<void()> wake_;  // guarded by wakeLock_
};

}  // namespace platform
