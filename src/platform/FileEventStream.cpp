#include "platform/FileEventStream.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/FdSource.h"
#include "platform/FileEventBacklog.h"
#include "platform/InotifyTree.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace platform {

namespace {

std::atomic<FileEventStream::EventId> gLastEventId{0};

// How long a stopped stream's watches and events wait for a stream of the same paths, and how
// many such sets are kept at most; the oldest go first.
constexpr auto kKeptFor = std::chrono::seconds(60);
constexpr std::size_t kMostKept = 4;
// A tree that appeared is reported item by item: its changes join the history in runs of this
// many, rather than all at once when the read ends (300,000 files copied in, some 55 MiB).
constexpr std::size_t kSpillAt = 1024;

}  // namespace

// The watches of one set of paths with the events recently read from them, oldest first.
// `horizon` is the id of the newest event no longer kept: a stream whose last id received is
// older than it has missed something.
struct FileEventHistory {
    struct Event {
        std::string path;
        std::uint32_t flags;
        FileEventStream::EventId id;
        std::uint32_t cookie;
    };

    std::unique_ptr<InotifyTree> tree;
    std::deque<Event> events;
    FileEventStream::EventId horizon = 0;
    std::size_t capacity = 0;
    // Made for this stream: it knows nothing of the time before.
    bool isNew = true;

    void add(InotifyTree::Changes& changes) {
        for (auto& change : changes) {
            events.push_back({std::move(change.path), change.flags, ++gLastEventId, change.cookie});
            if (events.size() > capacity) {
                horizon = events.front().id;
                events.pop_front();
            }
        }
        changes.clear();
    }
    bool read(std::size_t room = SIZE_MAX) {
        InotifyTree::Changes changes;
        const bool read = tree->readAvailable(changes, room);
        add(changes);
        return read;
    }
    std::deque<Event>::const_iterator after(FileEventStream::EventId id) const {
        return std::upper_bound(events.begin(), events.end(), id,
                                [](auto value, const Event& event) { return value < event.id; });
    }
};

namespace {

// The histories of stopped streams, waiting for a stream of the same paths and mode.
class KeptHistories {
  public:
    static KeptHistories& shared() {
        static KeptHistories histories;
        return histories;
    }

    void keep(std::unique_ptr<FileEventHistory> history) {
        std::lock_guard lock(mutex_);
        dropOld();
        kept_.push_back({std::move(history), FileEventStream::Clock::now()});
        if (kept_.size() > kMostKept) kept_.pop_front();
    }

    std::unique_ptr<FileEventHistory> take(const std::vector<std::string>& roots, bool fileLevel,
                                           const std::vector<std::string>& scope) {
        std::lock_guard lock(mutex_);
        dropOld();
        for (auto entry = kept_.rbegin(); entry != kept_.rend(); ++entry) {
            const auto& tree = *entry->history->tree;
            if (tree.roots() != roots || tree.fileLevel() != fileLevel || tree.scope() != scope)
                continue;
            auto history = std::move(entry->history);
            kept_.erase(std::next(entry).base());
            return history;
        }
        return nullptr;
    }

  private:
    struct Entry {
        std::unique_ptr<FileEventHistory> history;
        FileEventStream::Clock::time_point keptSince;
    };

    void dropOld() {
        const auto now = FileEventStream::Clock::now();
        while (!kept_.empty() && now - kept_.front().keptSince > kKeptFor) kept_.pop_front();
    }

    std::mutex mutex_;
    std::deque<Entry> kept_;
};

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::unique_ptr<FileEventStream> FileEventStream::create(std::vector<std::string> paths,
                                                         EventId sinceWhen, double latency,
                                                         std::uint32_t flags, Callback callback,
                                                         Limits limits) {
    if (paths.empty() || !callback) return nullptr;
    for (auto& path : paths) {
        if (path.empty() || path.front() != '/') return nullptr;
        path = withoutTrailingSlash(std::move(path));
    }
    limits.pendingEvents = std::max<std::size_t>(limits.pendingEvents, 1);
    for (auto& tree : limits.watchScope) tree = withoutTrailingSlash(std::move(tree));
    if (limits.warn) {
        const auto seconds =
            std::chrono::ceil<std::chrono::seconds>(limits.watchRetryInterval).count();
        limits.warn = [warn = std::move(limits.warn), seconds](const std::string& message) {
            warn(message +
                 " Until every folder there has a watch, the folders are compared with "
                 "the disk every " +
                 std::to_string(seconds) + " s.");
        };
    }
    auto stream = std::unique_ptr<FileEventStream>(new FileEventStream(
        std::move(paths), sinceWhen, latency, flags, std::move(callback), std::move(limits)));
    // The watches are set up at start; a kept history needs no instance of its own.
    auto history = KeptHistories::shared().take(stream->paths_, flags & kFileEvents,
                                                stream->limits_.watchScope);
    if (!history) {
        auto tree = InotifyTree::open(stream->paths_, flags & kFileEvents, stream->limits_.warn,
                                      stream->limits_.watchScope, stream->limits_.mostWatches);
        if (!tree) return nullptr;
        history = std::make_unique<FileEventHistory>();
        history->tree = std::move(tree);
        history->horizon = gLastEventId;
    }
    history->tree->setNote(stream->limits_.note);
    history->tree->setSpill(kSpillAt, [events = history.get()](InotifyTree::Changes& changes) {
        events->add(changes);
    });
    history->capacity = stream->limits_.pendingEvents;
    stream->history_ = std::move(history);
    return stream;
}

FileEventStream::FileEventStream(std::vector<std::string> paths, EventId sinceWhen, double latency,
                                 std::uint32_t flags, Callback callback, Limits limits)
    : paths_(std::move(paths)),
      sinceWhen_(sinceWhen),
      latency_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::max(latency, 0.0)))),
      flags_(flags),
      callback_(std::move(callback)),
      limits_(std::move(limits)) {}

FileEventStream::~FileEventStream() {
    invalidate();
    *alive_ = false;
}

void FileEventStream::scheduleWithRunLoop(RunLoop& loop, std::string_view mode) {
    loop_ = loop.shared_from_this();
    mode_ = mode;
}

bool FileEventStream::start() {
    if (!loop_ || started_ || invalidated_ || !history_) return false;
    started_ = true;
    auto& history = *history_;
    historyDonePending_ = sinceWhen_ != kSinceNow;
    if (history.isNew) {
        // Everything from here on is news, limits met while setting up included; of the time
        // before, a new history knows nothing.
        cursor_ = gLastEventId;
        changesLostPending_ = sinceWhen_ != kSinceNow;
        InotifyTree::Changes changes;
        history.tree->watchRoots(changes);
        history.add(changes);
    } else {
        // What happened while no stream ran is history now.
        while (history.read()) {
        }
        cursor_ = sinceWhen_ == kSinceNow ? gLastEventId.load() : sinceWhen_;
        // A volume unmounted and mounted again took the watches with it.
        InotifyTree::Changes changes;
        history.tree->watchLostRoots(changes);
        history.add(changes);
    }
    history.isNew = false;
    source_ = FdSource::add(
        *loop_, history.tree->fd(), FdSource::kReadable, [this](int, unsigned) { readAvailable(); },
        mode_);
    if (limits_.backlog) {
        // Called on the consumer's thread: the reading goes on on the stream's.
        std::weak_ptr<bool> alive = alive_;
        std::weak_ptr<RunLoop> loop = loop_;
        limits_.backlog->setWake([this, alive, loop, mode = mode_] {
            if (const auto running = loop.lock()) {
                running->perform(
                    [this, alive] {
                        if (alive.lock()) resumeReading();
                    },
                    mode);
            }
        });
    }
    if (hasUndelivered()) scheduleFlush();
    armWatchRetry();
    holdReadingWhileFull();
    return true;
}

void FileEventStream::armWatchRetry() {
    if (!started_ || !history_->tree->watchesMissing() ||
        (watchRetryTimer_ && watchRetryTimer_->isValid()))
        return;
    std::weak_ptr<bool> alive = alive_;
    watchRetryTimer_ = loop_->performAfter(
        limits_.watchRetryInterval,
        [this, alive] {
            if (!alive.lock() || !started_) return;
            watchRetryTimer_.reset();
            InotifyTree::Changes changes;
            history_->tree->retryWatches(changes);
            history_->add(changes);
            if (hasUndelivered()) scheduleFlush();
            armWatchRetry();
        },
        mode_);
}

void FileEventStream::stop() {
    if (started_) {
        started_ = false;
        if (source_) source_->remove();
        source_.reset();
        if (flushTimer_) flushTimer_->invalidate();
        flushTimer_.reset();
        if (watchRetryTimer_) watchRetryTimer_->invalidate();
        watchRetryTimer_.reset();
        readingHeld_ = false;
        if (limits_.backlog) limits_.backlog->setWake(nullptr);
    }
    if (history_ && !history_->isNew) KeptHistories::shared().keep(std::move(history_));
}

void FileEventStream::invalidate() {
    stop();
    invalidated_ = true;
    loop_.reset();
}

FileEventStream::EventId FileEventStream::lastEventId() {
    return gLastEventId;
}

std::size_t FileEventStream::watchCount() const {
    return history_ ? history_->tree->watchCount() : 0;
}

void FileEventStream::readAvailable() {
    if (!started_) return;
    history_->read(roomInBacklog());
    if (hasUndelivered()) scheduleFlush();
    // A new folder may have found no watch.
    armWatchRetry();
    holdReadingWhileFull();
}

std::size_t FileEventStream::roomInBacklog() const {
    const auto& backlog = limits_.backlog;
    if (!backlog) return SIZE_MAX;
    const auto waiting = history_->events.size() + backlog->waiting();
    return waiting < backlog->most() ? backlog->most() - waiting : 0;
}

bool FileEventStream::backlogIsFull() const {
    return roomInBacklog() == 0;
}

void FileEventStream::holdReadingWhileFull() {
    if (readingHeld_ || !source_ || !backlogIsFull()) return;
    readingHeld_ = true;
    source_->setEvents(0);
    resumeReading();
}

void FileEventStream::resumeReading() {
    if (!readingHeld_ || !started_ || !source_) return;
    // Once down to half, so that a held stream reads in long stretches, not an event at a time.
    const auto& backlog = *limits_.backlog;
    const auto hasRoom = [&] {
        return history_->events.size() + backlog.waiting() <= backlog.most() / 2;
    };
    if (!hasRoom()) {
        // Raised before the count is read again: a consumer that finishes its events after the
        // count was read sees the wish and wakes the stream.
        limits_.backlog->wantWake();
        if (!hasRoom()) return;
    }
    readingHeld_ = false;
    source_->setEvents(FdSource::kReadable);
}

bool FileEventStream::hasUndelivered() const {
    return historyDonePending_ || changesLostPending_ || cursor_ < history_->horizon ||
           (!history_->events.empty() && history_->events.back().id > cursor_);
}

void FileEventStream::scheduleFlush() {
    if (flushTimer_ && flushTimer_->isValid()) return;
    auto delay = latency_;
    if ((flags_ & kNoDefer) && Clock::now() - lastFlush_ >= latency_) delay = {};
    std::weak_ptr<bool> alive = alive_;
    // The callback never runs inside start() or a read; the first batch goes out on the loop.
    flushTimer_ = loop_->performAfter(
        delay,
        [this, alive] {
            if (alive.lock()) flush();
        },
        mode_);
}

void FileEventStream::flush() {
    flushTimer_.reset();
    if (!started_) return;
    lastFlush_ = Clock::now();
    auto& history = *history_;
    std::vector<std::string> paths;
    std::vector<std::uint32_t> flags;
    std::vector<EventId> ids;
    std::vector<std::uint32_t> cookies;
    // Several modifications of one item (file level) or changes of one folder are one event, in
    // the place and with the id of the last of them, so that the batch ends with its newest id.
    std::unordered_map<std::string, std::size_t> merged;
    const bool fileLevel = flags_ & kFileEvents;
    const auto first = history.after(cursor_);
    for (auto event = history.events.end(); event != first;) {
        --event;
        const bool mergeable =
            fileLevel
                ? (event->flags & ~(kItemIsFile | kItemIsDir | kItemIsSymlink)) == kItemModified
                : event->flags == 0;
        if (mergeable) {
            const auto [position, added] = merged.try_emplace(event->path, paths.size());
            if (!added) {
                flags[position->second] |= event->flags;
                continue;
            }
        }
        paths.push_back(event->path);
        flags.push_back(event->flags);
        ids.push_back(event->id);
        cookies.push_back(event->cookie);
    }
    std::reverse(paths.begin(), paths.end());
    std::reverse(flags.begin(), flags.end());
    std::reverse(ids.begin(), ids.end());
    std::reverse(cookies.begin(), cookies.end());
    // Events let go unread were dropped; a stream of other paths merely knows nothing of the
    // time before it: its roots must be looked at again, but nothing was missed that was seen.
    const bool dropped = cursor_ < history.horizon;
    const bool lost = changesLostPending_ || dropped;
    changesLostPending_ = false;
    // Delivered events are not kept: the history holds what no stream has had yet.
    history.horizon = std::max(history.horizon, cursor_);
    while (!history.events.empty()) {
        history.horizon = std::max(history.horizon, history.events.front().id);
        history.events.pop_front();
    }
    cursor_ = history.horizon;
    if (lost) {
        for (const auto& root : paths_) {
            paths.push_back(root);
            flags.push_back(dropped ? kChangesLost : kMustScanSubDirs);
            ids.push_back(++gLastEventId);
            cookies.push_back(0);
        }
    }
    if (historyDonePending_) {
        historyDonePending_ = false;
        paths.push_back(paths_.front());
        flags.push_back(kHistoryDone);
        ids.push_back(0);
        cookies.push_back(0);
    }
    // A copy: the callback may end the stream.
    std::weak_ptr<bool> alive = alive_;
    if (const auto callback = callback_; !paths.empty()) callback(paths, flags, ids, cookies);
    // What was held back for want of room may be read now that the undelivered events are gone.
    if (alive.lock() && readingHeld_) resumeReading();
}

}  // namespace platform
