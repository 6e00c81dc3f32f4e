/*
 * Adds, changes and removes descriptor watches in a run loop's list of sources. Changes to a
 * listed source are made under the loop's mutex, reported with changed() and followed by signal(),
 * so that a waiting loop takes them up. The list owns the sources, while they refer back to the
 * loop weakly.
 */
#include "platform/FdSource.h"

#include <algorithm>

namespace platform {

FdSource::FdSource(Passkey, std::shared_ptr<RunLoop> loop, int fd, unsigned events,
                   std::string_view mode, Callback callback)
    : loop_(loop),
      fd_(fd),
      mode_(mode),
      callback_(std::make_shared<const Callback>(std::move(callback))),
      events_(events) {}

std::shared_ptr<FdSource> FdSource::add(RunLoop& loop, int fd, unsigned events, Callback callback,
                                        std::string_view mode) {
    auto source = std::make_shared<FdSource>(Passkey{}, loop.shared_from_this(), fd, events, mode,
                                             std::move(callback));
    {
        std::lock_guard lock(loop.mutex_);
        if (loop.dead_) {
            source->valid_ = false;
            source->callback_.reset();
            return source;
        }
        loop.sources_.push_back(source);
        loop.changed();
    }
    // A loop waiting right now starts watching the descriptor.
    loop.signal();
    return source;
}

void FdSource::setEvents(unsigned events) {
    auto loop = loop_.lock();
    if (!loop) return;
    {
        std::lock_guard lock(loop->mutex_);
        // An unchanged set of events returns early and spares the loop a wake-up.
        if (!valid_ || events_ == events) return;
        events_ = events;
        loop->changed();
    }
    loop->signal();
}

void FdSource::remove() {
    // The exchange lets one caller through, so a repeated or concurrent remove() does nothing.
    if (!valid_.exchange(false)) return;
    std::shared_ptr<const Callback> callback;
    if (auto loop = loop_.lock()) {
        std::lock_guard lock(loop->mutex_);
        std::erase_if(loop->sources_, [this](const auto& source) { return source.get() == this; });
        // Comes after the erase, since another source may still watch the same descriptor.
        loop->disarmDescriptorIfUnused(fd_);
        loop->changed();
        // Moved out rather than destroyed here: what the callback captured may run code that needs
        // this mutex.
        callback = std::move(callback_);
        loop->signal();  // the mode may now hold nothing
    } else {
        callback = std::move(callback_);
    }
    // `callback` goes here, with no lock held.
}

}  // namespace platform
