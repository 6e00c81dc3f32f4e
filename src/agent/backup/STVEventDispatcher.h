#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/backup/IOperationManager.h"
#include "agent/backup/STVEventWatcherDelegate.h"
#include "agent/client/STVRetryBackoff.h"
#include "agent/database/STVDeviceEntry.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/workers/STVBaseWorker.h"
#include "common/VolumePath.h"

class IEventDispatcherDelegate;
class STVBackupEventProcessor;
class STVClient;
class STVEventWatcher;
class STVOperation;
class STVOperationManager;

// Turns a device's journal rows into operations and settles each row when its operation ends.
// Rows of "Created", "Changed" and "Scanned" become uploads, "Renamed" moves, "Deleted" deletions
// (which first cancel every queued operation of the same file). Once no more than
// kOperationsQueuedToRefill operations are queued it asks for as many rows as fill the queue to
// kOperationsQueued: the next files' rows are looked up, and their operations wait in the
// queue, while the one before them runs; the queue still runs one at a time. The journal
// watcher keeps the record of each row (queued, running, settling): the dispatcher tells it
// which rows it queued or dropped, and sends it each end and each settling as a message. On the
// way back (see OperationEnd): success hands the row to the delegate to apply and delete; a
// service out of reach or unavailable (service domain, code 2) leaves the row as it is, counts
// no try, and holds the watcher's next fetch back: 1 s the first three times in a row (a
// connection the service has just closed fails once), then twice as long each time up to 30 s,
// or as long as the service's Retry-After asked (up to 5 minutes): through a long outage the
// first waiting row alone is tried, twice a minute, and what waits goes within a minute of its
// end; an obsolete row (event
// domain, code 0) goes; an upload whose file system held a read (upload domain, 'held') rests its
// row without counting a try; any other failure raises the row's retry count, and a row that failed
// 6 times is dropped with an ERROR line. Every ended upload, whatever its result, feeds the
// backup-event feed.
//
// Threads: the watcher's calls come on the watcher's thread, the operation manager's on the
// thread the operation ended on; the dispatcher keeps no state of its own about rows. The
// manager, watcher, delegate, device entry and feed are wiring:
// set before the watcher starts and the first operation is queued, fixed while they run. Made with
// std::make_shared: the operation manager holds it weakly, and what it hands to other threads holds
// it weakly too, so a report under way keeps it alive and a late one finds it gone.
class STVEventDispatcher : public STVBaseWorker,
                           public STVEventWatcherDelegate,
                           public IOperationManagerDelegate,
                           public std::enable_shared_from_this<STVEventDispatcher> {
  public:
    static constexpr int64_t kMaxRetryCount = 6;
    // The operations queued at most. The queue is filled again once it has run down to
    // kOperationsQueuedToRefill: the one running, the next (its file read while the one before it
    // runs) and two more, so that the next always has time to be read. One look at the journal
    // then finds the rows of several operations, rather than one look an operation.
    static constexpr int32_t kOperationsQueued = 12;
    static constexpr int32_t kOperationsQueuedToRefill = 4;
    // The longest hold after a network failure, unless the service asks for a longer one.
    static constexpr std::chrono::seconds kLongestNetworkFailureHold{30};

    STVEventDispatcher(std::string deviceId, std::weak_ptr<STVClient> client);
    ~STVEventDispatcher() override;

    // The operation for the row, recorded as the row's; none for an unknown type, or while the
    // device row has no mount point.
    std::shared_ptr<STVOperation> operationWithEvent(const STVEventJournalEntry& event,
                                                     const STVDrivenFile& file);

    int32_t countOfEventsToFind() override;
    // The row, or another row of its file, is on its way (read from the watcher's record).
    bool isEventInProcess(const STVEventJournalEntry& event);
    void eventWatcherFoundEvent(STVEventWatcher& watcher, const STVEventJournalEntry& event,
                                const STVDrivenFile& file) override;
    void operationManagerDidFinishExecuteOperation(STVOperationManager& manager,
                                                   STVOperation& operation,
                                                   const std::optional<STVError>& error) override;
    void didChangedOperationInformationOfOperationManager(STVOperationManager&) override {}

    const std::shared_ptr<STVOperationManager>& operationManager() const {
        return operationManager_;
    }
    void setOperationManager(std::shared_ptr<STVOperationManager> manager);
    // Held weakly: a report under way keeps the delegate alive until it has returned.
    std::shared_ptr<IEventDispatcherDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<IEventDispatcherDelegate> delegate);
    const std::shared_ptr<STVEventWatcher>& eventWatcher() const { return eventWatcher_; }
    void setEventWatcher(std::shared_ptr<STVEventWatcher> watcher);
    const STVDeviceEntry& deviceEntry() const { return deviceEntry_; }
    void setDeviceEntry(STVDeviceEntry entry);
    // The feed that hears of ended uploads; the shared one unless set. Not retained.
    void setBackupEventProcessor(STVBackupEventProcessor* processor);

  protected:
    // The operation of the row's type with what only that type needs; none for another type.
    virtual std::shared_ptr<STVOperation> makeOperation(const STVEventJournalEntry& event,
                                                        const STVDrivenFile& file,
                                                        const MountedVolume& volume);

  private:
    // The places a row's operation works at: for an upload the path its file row has now, for a
    // move where the file goes (and where it came from), for a deletion the row's path.
    struct Places {
        VolumePath at;
        std::optional<VolumePath> from;
    };
    // Nothing for a row of another type or without the places its type needs.
    static std::optional<Places> placesOf(const STVEventJournalEntry& event,
                                          const STVDrivenFile& file);
    void removeEvent(const STVEventJournalEntry& event);
    void fireWatcher(std::chrono::milliseconds after);
    // The hold after one more network failure in a row.
    std::chrono::milliseconds networkFailureHold(const std::optional<STVError>& error);
    // Wakes the watcher now, for the row after the next operation, and once more, where the
    // queue has room, when the journal's writer has carried out what it was asked for the row.
    void fireWatcherNowAndOnceSettled(const std::string& rowId);

    const std::string deviceId_;
    const std::weak_ptr<STVClient> client_;

    // Wiring, fixed while the device runs.
    std::shared_ptr<STVOperationManager> operationManager_;
    std::weak_ptr<IEventDispatcherDelegate> delegate_;
    std::shared_ptr<STVEventWatcher> eventWatcher_;
    STVDeviceEntry deviceEntry_;
    // Where the device entry says the volume is mounted; nothing without a mount point.
    std::optional<MountedVolume> volume_;
    STVBackupEventProcessor* backupEventProcessor_;

    std::mutex networkFailuresLock_;  // the holds after network failures in a row
    STVRetryBackoff networkFailures_{kLongestNetworkFailureHold};
};
