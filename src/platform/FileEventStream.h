#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FdSource;
class FileEventBacklog;
class InotifyTree;
class RunLoop;
class Timer;
struct FileEventHistory;

struct FileEventStreamLimits {
    // Events read and not yet delivered (also while no stream runs, for a later one).
    std::size_t pendingEvents = 16384;
    // Told once when watches run out (the process's log); may be empty.
    std::function<void(const std::string& message)> warn;
    // When not empty, only these folder trees, and the folders on the way down to them from a
    // path of the stream, take watches (see InotifyTree); events elsewhere are not seen.
    std::vector<std::string> watchScope;
    // At most this many watches (0: as many as the kernel gives).
    std::size_t mostWatches = 0;
    // How often watches that could not be had are tried again while the stream runs; each try
    // that still finds some missing asks for the roots to be compared with the disk.
    std::chrono::milliseconds watchRetryInterval{60000};
    // Told once for each folder not followed (another file system mounted inside) and each
    // folder that cannot be read yet (see InotifyTree); may be empty.
    std::function<void(const std::string& message)> note;
    // The consumer's events not yet finished with: while they and the stream's undelivered
    // events reach its limit, the stream does not read (see FileEventBacklog). None: no limit.
    std::shared_ptr<FileEventBacklog> backlog;
};

// A stream of file-system events below a list of folders, on inotify: batches of (path, flags,
// id) delivered on the run loop it is scheduled on. Ids grow strictly within the process; a
// history-done event carries id 0.
//
// With kFileEvents each event names one item and says what happened to it (created, removed,
// renamed (one event per half, the old path first, both halves carrying the same non-zero
// cookie, which no other move shares for a long while; the new path's half says kItemMovedHere),
// modified, metadata or permissions changed)
// and what it is (file, folder, link); a creation says whether the item was there when the
// event was read (kItemSeen); several modifications of one item within a batch are one
// event. Without it each event names a folder whose contents changed, once per batch. In both
// modes a root that is deleted or moved gives kRootChanged, an unmount kUnmount, and changes the
// stream could not follow (the kernel's queue overflowed, the stream's own pending-event limit
// was passed, watches ran out) kMustScanSubDirs | kUserDropped for the root. Watches that ran
// out are tried again every watchRetryInterval: while some are still missing each try reports
// kMustScanSubDirs for the root (nothing dropped, but changes where no watch is are seen only by
// comparing), and once all are in place the root is reported as changes lost once more. The
// warning about the limit says how often the comparison comes. When the kernel's queue
// overflows, every folder is watched afresh (folders made or moved meanwhile included) before the
// roots are reported as changes lost.
//
// History: a stopped stream leaves its watches and its recent events behind for a while. A new
// stream of the same paths and mode started with sinceWhen = the last id received first gets
// what happened after that id, then one kHistoryDone event; when those events are no longer all
// known, it gets kMustScanSubDirs | kUserDropped for each root when too many were let go, or
// kMustScanSubDirs alone when the stream watches another set of paths (nothing was dropped, but
// the time before it is not known there), and kHistoryDone. A root whose file system was
// unmounted and mounted again meanwhile (its watches went with it) is watched anew and reported
// as changes lost. Nothing is kept across runs of the process.
//
// Create, schedule, start, stop and destroy a stream on the thread of its run loop.
class FileEventStream {
  public:
    using EventId = std::uint64_t;
    using Clock = std::chrono::steady_clock;
    static constexpr EventId kSinceNow = ~EventId{0};

    // Creation flags.
    static constexpr std::uint32_t kUseCFTypes = 0x01;
    static constexpr std::uint32_t kNoDefer = 0x02;
    static constexpr std::uint32_t kWatchRoot = 0x04;
    static constexpr std::uint32_t kFileEvents = 0x10;

    // Event flags.
    static constexpr std::uint32_t kMustScanSubDirs = 0x1;
    static constexpr std::uint32_t kUserDropped = 0x2;
    static constexpr std::uint32_t kKernelDropped = 0x4;
    static constexpr std::uint32_t kEventIdsWrapped = 0x8;
    static constexpr std::uint32_t kHistoryDone = 0x10;
    static constexpr std::uint32_t kRootChanged = 0x20;
    static constexpr std::uint32_t kMount = 0x40;
    static constexpr std::uint32_t kUnmount = 0x80;
    static constexpr std::uint32_t kItemCreated = 0x100;
    static constexpr std::uint32_t kItemRemoved = 0x200;
    static constexpr std::uint32_t kItemInodeMetaMod = 0x400;
    static constexpr std::uint32_t kItemRenamed = 0x800;
    static constexpr std::uint32_t kItemModified = 0x1000;
    static constexpr std::uint32_t kItemFinderInfoMod = 0x2000;
    static constexpr std::uint32_t kItemChangeOwner = 0x4000;
    static constexpr std::uint32_t kItemXattrMod = 0x8000;
    static constexpr std::uint32_t kItemIsFile = 0x10000;
    static constexpr std::uint32_t kItemIsDir = 0x20000;
    static constexpr std::uint32_t kItemIsSymlink = 0x40000;
    // On a creation only: the stream looked at the item as it read the event and found it there
    // (the kind bits are what that look showed). Without it nobody looked, or it was gone.
    static constexpr std::uint32_t kItemSeen = 0x80000;
    // On a half of a move only: the half that names the item's new path (the other names its
    // old one). Alone, it is an item that arrived from where nothing is watched.
    static constexpr std::uint32_t kItemMovedHere = 0x100000;
    static constexpr std::uint32_t kChangesLost = kMustScanSubDirs | kUserDropped;

    // `cookies` pairs the halves of a move: 0 for every event that is not one.
    using Callback = std::function<void(
        const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
        const std::vector<EventId>& ids, const std::vector<std::uint32_t>& cookies)>;

    using Limits = FileEventStreamLimits;

    // Nothing when the paths are empty or not absolute, or the kernel gives no inotify instance.
    static std::unique_ptr<FileEventStream> create(std::vector<std::string> paths,
                                                   EventId sinceWhen, double latency,
                                                   std::uint32_t flags, Callback callback,
                                                   Limits limits = {});
    ~FileEventStream();
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    void scheduleWithRunLoop(RunLoop& loop, std::string_view mode);
    // Starts watching (and replaying); false when not scheduled or already started.
    bool start();
    // Stops delivering and leaves the watches and undelivered events for a later stream.
    void stop();
    // Stops and unschedules; the stream cannot be started again.
    void invalidate();

    // The newest id given to an event in this process (0 before the first).
    static EventId lastEventId();
    // Watches held by the running stream; for diagnostics.
    std::size_t watchCount() const;

  private:
    FileEventStream(std::vector<std::string> paths, EventId sinceWhen, double latency,
                    std::uint32_t flags, Callback callback, Limits limits);

    void readAvailable();
    // How many more events the consumer's backlog takes, with the events not yet delivered.
    std::size_t roomInBacklog() const;
    bool backlogIsFull() const;
    // Stops reading while the backlog is full; reads again once it is not.
    void holdReadingWhileFull();
    void resumeReading();
    void armWatchRetry();
    void scheduleFlush();
    void flush();
    bool hasUndelivered() const;

    const std::vector<std::string> paths_;
    const EventId sinceWhen_;
    const Clock::duration latency_;
    const std::uint32_t flags_;
    const Callback callback_;
    const Limits limits_;

    std::shared_ptr<RunLoop> loop_;
    std::string mode_;
    bool started_ = false;
    bool invalidated_ = false;
    std::unique_ptr<FileEventHistory> history_;
    EventId cursor_ = 0;
    bool historyDonePending_ = false;
    bool changesLostPending_ = false;
    std::shared_ptr<FdSource> source_;
    bool readingHeld_ = false;
    std::shared_ptr<Timer> flushTimer_;
    std::shared_ptr<Timer> watchRetryTimer_;
    Clock::time_point lastFlush_{};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
