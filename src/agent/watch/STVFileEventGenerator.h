#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVDrivenFile.h"
#include "agent/watch/IEventDispatcherDelegate.h"
#include "agent/workers/STVActiveThreadClass.h"
#include "platform/Scheduler.h"

class ConfirmedSequence;
class STVDeviceDatabaseConnection;
class STVEventJournalEntry;
class STVFileMovingInformation;
class STVFileUpdateInformationSource;

// The only writer of a device's event journal: turns the file watcher's findings into journal
// rows ("Created", "Changed", "Scanned", "Renamed", "Deleted"; folders only for the last two),
// each batch in one transaction, and applies the outcome of finished operations to the file
// table and the journal for the event dispatcher. Paths of created and scanned files, and of
// items moved or let go of once the table says so, go to the backup-event feed (the file
// manager's badges follow it) through the function the app hands in.
//
// Threads: the watcher's calls run at once on the calling thread (the file-watcher thread); the
// dispatcher's steps are performed on the generator's thread (the same one) in its mode, and
// are dropped while it has none. The connection must outlive the generator, and the generator
// the thread it is bound to (queued steps call it by plain pointer).
class STVFileEventGenerator : public STVActiveThreadClass, public IEventDispatcherDelegate {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;
    // Receives the file-system paths of items whose badge may have changed.
    using ChangedPathsFeed = std::function<void(std::vector<std::string> paths)>;

    STVFileEventGenerator() = default;

    STVDeviceDatabaseConnection* dataBaseConnection() const { return dataBaseConnection_; }
    void setDataBaseConnection(STVDeviceDatabaseConnection* connection) {
        dataBaseConnection_ = connection;
    }
    void setChangedPathsFeed(ChangedPathsFeed feed) { feed_ = std::move(feed); }
    // Rows are dated by the wall clock of `clock` (the journal's handler ages them on its steady
    // clock).
    void setClock(std::shared_ptr<const platform::Scheduler> clock) { clock_ = std::move(clock); }
    // Raised in the commit that settles each operation the service answered; on the same
    // connection.
    void setConfirmedSequence(std::shared_ptr<ConfirmedSequence> confirmed) {
        confirmed_ = std::move(confirmed);
    }
    void sync() {}

    // From the file watcher. False when a row could not be written (the volume is full): the
    // change is then not in the journal.
    void fileWasScanned(const File& file);
    bool fileWasCreated(const File& file);
    bool fileWasChanged(const File& file);
    bool fileWasDeleted(const File& file);
    bool fileWasMoved(const STVFileMovingInformation& information);
    bool filesWasDeleted(const Files& files);
    bool filesWereCreated(const Files& files);
    bool filesWereChanged(const Files& files);
    bool filesWereScanned(const Files& files);
    // From the file watcher once the table holds the change: the files (each with its path)
    // stand at a new path, or the backup let go of them.
    void filesMovedOrRemoved(const Files& files);
    // While held, the paths are kept and fed together when let go: the file watcher holds them
    // while its commit is under way, as the table shows nothing of the changes before it.
    void holdFeed();
    void releaseFeed();

    // From the event dispatcher.
    std::optional<std::string> fullPathForFileId(const std::string& fileId);
    void updateRetryCountWithEventId(const std::string& eventId) override;
    void restEventWithEventId(const std::string& eventId) override;
    void removeEvent(const STVEventJournalEntry& entry) override;
    // The row and every row below it, deepest folders first.
    void removeFileWithFileId(const std::string& fileId);
    void afterPendingSteps(std::function<void()> then) override;
    void updateInfoForFileWithId(const std::string& fileId,
                                 std::shared_ptr<STVFileUpdateInformationSource> infoSource);
    void eventFinished(const STVEventJournalEntry& entry,
                       std::shared_ptr<STVFileUpdateInformationSource> infoSource,
                       const std::string& type) override;

  private:
    STVEventJournalEntry entryFor(const char* type, const STVDrivenFile& file) const;
    bool addEntries(const char* type, const Files& files, bool withFolders);
    // Nothing when the device row has none (said once in the log): its files have no paths.
    std::optional<std::string> mountPoint() const;
    // Feeds the paths of the files that have one (a deleted row has none).
    void feedPathsOf(const Files& files);
    // Feeds the local paths of places on the volume.
    void feedPlaces(const std::vector<std::string>& places) const;
    void removeSubtree(const std::string& fileId);

    STVDeviceDatabaseConnection* dataBaseConnection_ = nullptr;
    ChangedPathsFeed feed_;
    bool feedHeld_ = false;
    std::vector<std::string> heldPlaces_;
    std::shared_ptr<const platform::Scheduler> clock_ = platform::Scheduler::main();
    std::shared_ptr<ConfirmedSequence> confirmed_;
};
