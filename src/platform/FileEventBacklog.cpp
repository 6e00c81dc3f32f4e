#include "platform/FileEventBacklog.h"

#include <algorithm>

namespace platform {

FileEventBacklog::FileEventBacklog(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}

void FileEventBacklog::setWake(std::function<void()> wake) {
    std::lock_guard lock(wakeLock_);
    wake_ = std::move(wake);
}

void FileEventBacklog::finish() {
    // Counted down before the wish is read, while the stream raises the wish before it counts
    // again: one of the two always sees the other, so a held stream is never left waiting.
    const auto left = waiting_.fetch_sub(1) - 1;
    if (left > most_ / 2 || !wakeWanted_.exchange(false)) return;
    std::lock_guard lock(wakeLock_);
    if (wake_) wake_();
}

}  // namespace platform
