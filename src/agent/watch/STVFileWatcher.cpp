#include "agent/watch/STVFileWatcher.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent/database/ConfirmedSequence.h"
#include "agent/database/NoPlace.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDatabaseWrapper.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/watch/LossComparison.h"
#include "agent/watch/STVDeviceConfigurator.h"
#include "agent/watch/STVFileEventGenerator.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/watch/STVProgressiveDirectoryScanner.h"
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMacOSXBase.h"
#include "agent/workers/BoundedRead.h"
#include "agent/workers/STVThreadContainer.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "common/VolumePath.h"
#include "common/database/SQLiteDatabase.h"
#include "platform/Scheduler.h"
#include "platform/XML.h"

struct STVFileWatcher::ListingReceiver {
    std::mutex lock;
    STVFileWatcher* watcher = nullptr;
};

std::unique_ptr<STVFileWatcher> STVFileWatcher::create(
    STVDeviceDatabaseConnection* databaseConnection, STVMonitorSystemVersion version) {
    if (!databaseConnection) return nullptr;
    auto device = databaseConnection->deviceHandler()->getDeviceEntry();
    if (!device) return nullptr;
    auto volume = device->volume();
    if (!volume) {
        no_place::noteDevice(device->deviceId());
        return nullptr;
    }
    auto watcher = std::unique_ptr<STVFileWatcher>(
        new STVFileWatcher(databaseConnection, std::move(*device), std::move(*volume), version));
    if (!watcher->monitor_) return nullptr;
    return watcher;
}

STVFileWatcher::STVFileWatcher(STVDeviceDatabaseConnection* databaseConnection,
                               STVDeviceEntry deviceEntry, MountedVolume volume,
                               STVMonitorSystemVersion version)
    : databaseConnection_(databaseConnection),
      deviceEntry_(std::move(deviceEntry)),
      volume_(std::move(volume)),
      version_(version),
      scanner_(std::make_unique<STVProgressiveDirectoryScanner>(databaseConnection, deviceEntry_)),
      monitor_(version.createMonitor(databaseConnection, deviceEntry_)) {
    scanner_->setDelegate(this);
    if (monitor_) monitor_->setRealtimeFileSystemEventMonitorDelegate(this);
    listingReceiver_ = std::make_shared<ListingReceiver>();
    listingReceiver_->watcher = this;
}

STVFileWatcher::~STVFileWatcher() {
    {
        std::lock_guard lock(listingReceiver_->lock);
        listingReceiver_->watcher = nullptr;
    }
    platform::Scheduler::cancel(rescanTimer_);
    platform::Scheduler::cancel(comparisonTimer_);
    platform::Scheduler::cancel(listingRetryTimer_);
    platform::Scheduler::cancel(heldTimer_);
    scanner_->invalidate();
}

void STVFileWatcher::setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
    if (connection == databaseConnection_) return;
    databaseConnection_ = connection;
    monitor_->setDatabaseConnection(connection);
    scanner_->setDatabaseConnection(connection);
    setEventGenerator(eventGenerator_);
}

void STVFileWatcher::setEventGenerator(STVFileEventGenerator* generator) {
    eventGenerator_ = generator;
    scanner_->setCommitsFolderAtOnce(!generator || journalsThroughOwnConnection());
}

bool STVFileWatcher::journalsThroughOwnConnection() const {
    return eventGenerator_ && eventGenerator_->dataBaseConnection() == databaseConnection_;
}

// A change's file rows and journal rows in one durable commit where both go through the
// watcher's connection; elsewhere each write commits on its own, as nothing waits for a lock
// this one would hold. A change whose commit failed is found again by a later comparison.
class STVFileWatcher::OneCommit {
  public:
    explicit OneCommit(STVFileWatcher& watcher) : watcher_(watcher) {
        if (watcher.journalsThroughOwnConnection())
            transaction_.emplace(*watcher.databaseConnection_->databaseHandler());
    }
    // False when the commit could not begin: nothing is to be written then.
    bool began() {
        if (!transaction_ || transaction_->began()) return true;
        watcher_.journalled(false);
        return false;
    }
    void commit() {
        if (transaction_ && !transaction_->commit()) watcher_.journalled(false);
    }

  private:
    STVFileWatcher& watcher_;
    std::optional<STVDatabaseTransaction> transaction_;
};

void STVFileWatcher::setThreadContainer(std::shared_ptr<STVThreadContainer> container) {
    STVActiveThreadClass::setThreadContainer(container);
    monitor_->setThreadContainer(container);
    scanner_->setThreadContainer(container);
}

void STVFileWatcher::setFsEventQueueThreadContainer(std::shared_ptr<STVThreadContainer> container) {
    monitor_->setFsEventQueueThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer> STVFileWatcher::fsEventQueueThreadContainer() const {
    return monitor_->fsEventQueueThreadContainer();
}

void STVFileWatcher::setFsEventCollectorThreadContainer(
    std::shared_ptr<STVThreadContainer> container) {
    monitor_->setFsEventCollectorThreadContainer(std::move(container));
}

std::shared_ptr<STVThreadContainer> STVFileWatcher::fsEventCollectorThreadContainer() const {
    return monitor_->fsEventCollectorThreadContainer();
}

void STVFileWatcher::setRunLoopMode(std::string mode) {
    STVActiveThreadClass::setRunLoopMode(mode);
    monitor_->setRunLoopMode(std::move(mode));
}

void STVFileWatcher::setWorkerDeviceId(std::string deviceId) {
    STVBaseWorker::setWorkerDeviceId(deviceId);
    scanner_->setWorkerDeviceId(deviceId);
    monitor_->setWorkerDeviceId(std::move(deviceId));
}

void STVFileWatcher::start() {
    performSelector([this] { startInRunLoop(); }, false);
}

void STVFileWatcher::stop() {
    performSelector([this] { stopInRunLoop(); }, false);
}

void STVFileWatcher::startInRunLoop() {
    scanner_->setRunLoopMode(runLoopMode());
    monitor_->setRunLoopMode(runLoopMode());
    scanner_->setThreadContainer(threadContainer());
    monitor_->setThreadContainer(threadContainer());
    // Returns with the folders watched; the scanner lists them only after this.
    monitor_->handleUpdateOfFolderTree();
    // What the stream received before this start (changes made just before the device stopped,
    // or while it was stopped) is handled first: a rename the comparison found first would be
    // taken for a deletion and a new file, sent again whole.
    monitor_->deliverEverythingReceived();
    performSelector(
        [this] {
            // Nothing watched the folders while the device was stopped (or the agent not
            // running): every folder is compared with its rows, cheap where nothing changed.
            letGoOfRowsLeftOut();
            if (!databaseConnection_->fileHandler()->resetScannedStatusForAllFiles())
                rescanSelection("", true);
            // The disk may have come back with an older table than the service holds (it
            // lost its last writes, or an image of it was written back): the disk agrees with
            // the table, so only the service can tell what the table no longer knows.
            if (confirmed_ && confirmed_->tableIsBehind()) askForServiceListing();
            scanner_->activate();
            // A comparison where nothing changed lists each folder and reads its rows: about
            // the cost of `find` over the selection, once in the period.
            platform::Scheduler::cancel(comparisonTimer_);
            comparisonTimer_ =
                scheduler()->every(comparisonInterval(), [this] { rescanSelection("", false); });
        },
        false);
}

std::chrono::seconds STVFileWatcher::comparisonInterval() {
    const auto seconds = STVUserDefaults::standardUserDefaults()
                             .objectForKey(kComparisonIntervalKey)
                             .asInteger()
                             .value_or(kComparisonInterval.count());
    return std::chrono::seconds(std::max<std::int64_t>(seconds, 1));
}

void STVFileWatcher::stopInRunLoop() {
    platform::Scheduler::cancel(rescanTimer_);
    platform::Scheduler::cancel(comparisonTimer_);
    platform::Scheduler::cancel(listingRetryTimer_);
    platform::Scheduler::cancel(heldTimer_);
    // An answer on its way is dropped with the thread; the next start asks again.
    listingAsked_ = false;
    // Passes and timers end with the thread: nothing of the scanner runs while stopped.
    scanner_->invalidate();
    scanner_->setThreadContainer(nullptr);
    monitor_->setThreadContainer(nullptr);
}

void STVFileWatcher::handleRepairingOfDatabase() {
    databaseConnection_->fileHandler()->resetScannedStatusForAllFiles();
}

void STVFileWatcher::watchedDirectoriesWasDeleted(const Files& files) {
    performSelector([this, files] { processDeletedDrivenFilesInRunLoop(files); }, false);
}

void STVFileWatcher::folderTreeWasUpdated() {
    // The new folders are watched before the scanner lists them, so that a change made just
    // after the listing cannot go unseen.
    if (!monitor_->runLoopMode().empty())
        performSelector([this] { monitor_->handleUpdateOfFolderTree(); }, false);
    if (!scanner_->runLoopMode().empty())
        performSelector([this] { scanner_->handleUpdateOfFolderTree(); }, false);
}

std::string STVFileWatcher::fsPathOf(const STVDrivenFile& file) const {
    const auto place = placeInRow(file.filePath());
    return place ? volume_.toLocal(*place) : std::string();
}

std::vector<std::optional<RunLooks::Look>> STVFileWatcher::looksAt(const Files& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(fsPathOf(*file));
    auto looks = RunLooks::atEach(paths);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!looks[i]) restHeld(*files[i]);
    return looks;
}

void STVFileWatcher::takeAttributes(STVDrivenFile& file, const STVItemOnDisk& item) {
    file.setSize(item.size);
    file.setModify_date(item.modifyDate);
    file.setChange_date(item.changeDate);
    file.setInode(item.inode);
}

STVFileWatcher::Files STVFileWatcher::otherNamesOf(const STVDrivenFile& file,
                                                   const STVItemOnDisk& item,
                                                   const std::set<std::string>& known) {
    if (item.links < 2 || !file.file_id()) return {};
    auto& table = *databaseConnection_->fileHandler();
    const auto stored = table.fileWithFileID(*file.file_id());
    if (!stored) return {};
    if (run_) {
        otherNamesAfterRun_.emplace_back(std::make_shared<STVDrivenFile>(file), stored);
        return {};
    }
    Files candidates;
    for (auto& row : table.notDeletedFilesWithSizeAndDate(stored->size(), stored->modify_date())) {
        if (!row->file_id() || known.count(*row->file_id())) continue;
        row->setFilePath(table.fullFilePathForFile(*row));
        candidates.push_back(row);
    }
    if (candidates.empty()) return {};
    const auto looks = looksAt(candidates);
    Files others;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!looks[i]) continue;
        const auto& other = looks[i]->onDisk;
        if (!other.exists || other.device != item.device || other.inode != item.inode) continue;
        takeAttributes(*candidates[i], other);
        others.push_back(candidates[i]);
    }
    return others;
}

void STVFileWatcher::recordOtherNamesAfterRun() {
    const auto kept = std::exchange(otherNamesAfterRun_, {});
    if (kept.empty()) return;
    auto& table = *databaseConnection_->fileHandler();
    std::set<std::string> known;
    for (const auto& [file, stored] : kept) known.insert(*file->file_id());
    // The rows that had each file's size and date before the run, all looked at in one call.
    Files candidates;
    std::vector<std::size_t> ofFile;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const auto& stored = kept[k].second;
        for (auto& row :
             table.notDeletedFilesWithSizeAndDate(stored->size(), stored->modify_date())) {
            if (!row->file_id() || known.count(*row->file_id())) continue;
            row->setFilePath(table.fullFilePathForFile(*row));
            candidates.push_back(row);
            ofFile.push_back(k);
        }
    }
    if (candidates.empty()) return;
    // The changed files' looks are their run's (still at hand, at no cost); the others' are
    // made in one call.
    Files files;
    for (const auto& [file, stored] : kept) files.push_back(file);
    files.insert(files.end(), candidates.begin(), candidates.end());
    const auto looks = looksAt(files);
    Files others;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& itsFile = looks[ofFile[i]];
        const auto& look = looks[kept.size() + i];
        if (!itsFile || !look || !look->onDisk.exists || known.count(*candidates[i]->file_id()))
            continue;
        if (look->onDisk.device != itsFile->onDisk.device ||
            look->onDisk.inode != itsFile->onDisk.inode)
            continue;
        takeAttributes(*candidates[i], look->onDisk);
        known.insert(*candidates[i]->file_id());
        others.push_back(candidates[i]);
    }
    recordChanges(others);
}

void STVFileWatcher::restHeld(const STVDrivenFile& file) {
    if (file.parent_id()) heldFolders_.insert(*file.parent_id());
    if (heldTimer_ && heldTimer_->isPending()) return;
    const auto limit =
        std::chrono::duration_cast<platform::Scheduler::Duration>(BoundedRead::limit());
    heldTimer_ = scheduler()->after(limit, [this] {
        heldTimer_.reset();
        auto& table = *databaseConnection_->fileHandler();
        for (const auto& id : std::exchange(heldFolders_, {}))
            if (const auto folder = table.fileWithFileID(id))
                table.resetScannedStatusForDrivenFile(*folder);
        scanner_->handleUpdateOfFolderTree();
    });
}

void STVFileWatcher::logError(const std::string& message) const {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, workerDeviceId(), message, true);
}

STVFileWatcher::Files STVFileWatcher::addRows(const Files& files) {
    // Only rows stored are journalled: a row with a name that cannot travel, or inside a folder
    // whose name cannot, is never stored, and its journal row would refer to no file and fail,
    // and with it every other change of the batch, at every rescan again.
    auto stored = databaseConnection_->fileHandler()->addFiles(files);
    // A write that failed as a whole (the volume full) is a journal that could not take the
    // changes: they are found again by the comparison that follows.
    if (!stored) {
        journalled(false);
        return {};
    }
    return std::move(*stored);
}

bool STVFileWatcher::journalled(bool stored) {
    if (stored) {
        journalFailing_ = false;
        return true;
    }
    if (!journalFailing_) {
        journalFailing_ = true;
        // A database deleted while open is no full volume: the device says so as it writes
        // the database back. Nor is one another connection kept locked past the wait.
        const std::string again = "; the selected folders are compared with the disk again in " +
                                  std::to_string(kLostChangesRescanDelay.count()) + " s.";
        std::string warning;
        if (!databaseConnection_->fileWasRemoved()) {
            warning = databaseConnection_->databaseHandler()->lastFailureWasLockWait()
                          ? "A change could not be written to the event journal, as another "
                            "connection kept the database locked for longer than the wait"
                          : "A change could not be written to the event journal (is the volume "
                            "full?)";
            warning += again;
        }
        rescanSelection(warning, true);
    } else {
        rescanSelection("", true);
    }
    return false;
}

void STVFileWatcher::rescanSelection(const std::string& warning, bool later) {
    if (!warning.empty())
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, workerDeviceId(), warning, false);
    if (!later) letGoOfRowsLeftOut();
    if (!later && databaseConnection_->fileHandler()->resetScannedStatusForAllFiles()) {
        scanner_->handleUpdateOfFolderTree();
        return;
    }
    // On a thread that ends the call goes with it: the next start compares everything anyway.
    if (rescanTimer_ && rescanTimer_->isPending()) return;
    rescanTimer_ = scheduler()->after(kLostChangesRescanDelay, [this] {
        rescanTimer_.reset();
        rescanSelection("", false);
    });
}

std::vector<VolumePath> STVFileWatcher::selectedPlaces() {
    std::vector<VolumePath> places;
    for (const auto& node : databaseConnection_->fscrHandler()->notExcludedNodes()) {
        if (auto place = VolumePath::parseLoosely(node.root_folder().value_or("")))
            places.push_back(std::move(*place));
    }
    std::sort(places.begin(), places.end());
    std::vector<VolumePath> outermost;
    for (const auto& place : places) {
        if (outermost.empty() || !place.isInside(outermost.back())) outermost.push_back(place);
    }
    return outermost;
}

void STVFileWatcher::askForServiceListing() {
    if (!serviceLister_ || listingAsked_ || !confirmed_ || !confirmed_->behind()) return;
    const auto folders = selectedPlaces();
    // Nothing selected, nothing to compare: the next start asks again.
    if (folders.empty()) return;
    listingAsked_ = true;
    serviceLister_(folders,
                   [receiver = listingReceiver_](std::optional<ServiceListing::Items> items,
                                                 std::optional<STVError> error) {
                       std::lock_guard lock(receiver->lock);
                       if (auto* watcher = receiver->watcher) {
                           watcher->performSelector(
                               [watcher, items = std::move(items), error = std::move(error)] {
                                   watcher->serviceListed(items, error);
                               },
                               false);
                       }
                   });
}

void STVFileWatcher::serviceListed(const std::optional<ServiceListing::Items>& items,
                                   const std::optional<STVError>& error) {
    listingAsked_ = false;
    if (!confirmed_ || !confirmed_->behind()) return;
    if (!items) {
        std::string why = "no answer";
        if (error) {
            why = error->domain().value_or("") + " " + std::to_string(error->code());
            const auto* said = error->userInfo()
                                   ? error->userInfo()->find(kSTVServiceErrorDescriptionKey)
                                   : nullptr;
            if (said && said->asText() && !said->asText()->empty()) why += ": " + *said->asText();
        }
        retryServiceListingLater(why);
        return;
    }
    compareWithService(*items);
}

void STVFileWatcher::retryServiceListingLater(const std::string& why) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelInfo, workerDeviceId(),
        "The selected folders of the volume at " + volume_.mountPoint() +
            " could not be compared with the service yet (" + why + "); tried again in " +
            std::to_string(kServiceListingRetryDelay.count()) + " s.",
        false);
    platform::Scheduler::cancel(listingRetryTimer_);
    listingRetryTimer_ = scheduler()->after(kServiceListingRetryDelay, [this] {
        listingRetryTimer_.reset();
        askForServiceListing();
    });
}

void STVFileWatcher::compareWithService(const ServiceListing::Items& items) {
    if (!confirmed_ || !confirmed_->behind()) return;
    endRun();
    auto& table = *databaseConnection_->fileHandler();
    // Every live row at and below the selected folders, by place.
    std::map<VolumePath, File> rows;
    for (const auto& folder : selectedPlaces()) {
        auto row = table.fileWithPath(folder);
        if (!row || !row->is_folder()) continue;
        rows[folder] = row;
        Files below;
        getChildrenRecursivelyForFolder(*row, below);
        for (const auto& file : below) {
            if (auto place = VolumePath::parse(file->filePath().value_or(""))) rows[*place] = file;
        }
    }
    // The user's own deletions and moves since the loss, still to be sent, are no loss.
    std::set<VolumePath> leaving;
    for (const auto& event : databaseConnection_->eventJournalHandler()->getEvents().value_or(
             std::vector<STVEventJournalEntry>{})) {
        const auto type = event.eventType().value_or("");
        const auto place = type == kEventTypeDeleted   ? event.place()
                           : type == kEventTypeRenamed ? event.originalPlace()
                                                       : std::nullopt;
        if (place) leaving.insert(*place);
    }
    const LossComparison comparison(rows, items, leaving);

    STVDatabaseTransaction transaction(*databaseConnection_->databaseHandler());
    if (!transaction.began()) {
        retryServiceListingLater("the database could not be written");
        return;
    }
    // Nothing is deleted at the service: what the disk lost stays there, with no row (a row
    // would be a file the disk has, and its absence a deletion). A file the service holds in
    // another version keeps its row as the disk has it, without the checksum of bytes the
    // service does not hold, so that the user's next edit of it is sent whole.
    table.forgetUploads(comparison.toSend());
    table.forgetContents(comparison.notHeld());
    if (eventGenerator_ && !eventGenerator_->filesWereChanged(comparison.toSend())) {
        retryServiceListingLater("the journal could not take its rows");
        return;
    }
    confirmed_->catchingUp();
    const bool committed = transaction.commit();
    confirmed_->caughtUp(committed && !transaction.nested());
    if (!committed) {
        retryServiceListingLater("the database could not be written");
        return;
    }
    auto& logger = STVLogger::defaultLogger();
    for (const auto& line : comparison.warnings(volume_.mountPoint()))
        logger.logWithLevel(STVLogLevelWarn, workerDeviceId(), line, false);
    logger.logWithLevel(
        STVLogLevelInfo, workerDeviceId(),
        "The database of the volume at " + volume_.mountPoint() +
            " is older than what the service confirmed (the disk lost its last writes, or an "
            "older image of it was written back): its selected folders were compared with the "
            "service, and " +
            std::to_string(comparison.toSend().size()) + " files are sent again and " +
            std::to_string(comparison.keptCount()) +
            " items the disk lost are kept there as they are.",
        false);
}

void STVFileWatcher::letGoOfRowsLeftOut() {
    // With no folder selected (or the rules unreadable) every row would be left out: the whole
    // backup is let go of by a configuration only.
    if (!deviceConfigurator_ || databaseConnection_->fscrHandler()->notExcludedNodes().empty())
        return;
    const auto rows = deviceConfigurator_->rowsLeftOutOfSelection();
    if (!rows.empty()) deleteRows(rows);
}

void STVFileWatcher::didDetectThatChangesWereLost(Monitor*, const std::string& fsPath,
                                                  bool dropped) {
    // The comparison reads the selection through the configurator's connection, which sees
    // only what is committed.
    outsideRun([&] {
        // Without a drop the watched folders changed (a new selection): comparing them again
        // is routine then, not news for the user.
        rescanSelection(dropped ? "Changes below " + fsPath +
                                      " may have been missed (too many at once, or no watch was "
                                      "left for a folder); the selected folders are compared "
                                      "with the disk again."
                                : "",
                        false);
    });
}

// The scanner's reports.

void STVFileWatcher::didScanContentsOfFolder(STVProgressiveDirectoryScanner*, const File& folder) {
    if (!folder) {
        logError("While scanning '(null)': Invalid usage of scanner:didScanContentsOfFolder:");
        return;
    }
    if (!folder->is_folder()) {
        logError("While scanning '" + folder->filePath().value_or("") +
                 "': Scanner was wrong while sending scanner:didScanContentsOfFolder: for a "
                 "non-folder");
    }
    databaseConnection_->fileHandler()->updateScannedStatusForDrivenFile(*folder);
}

void STVFileWatcher::didDetectAdditionOfMultipleFiles(STVProgressiveDirectoryScanner*,
                                                      const Files& files) {
    // The scanner's file tester reports only what it could read.
    if (files.empty()) return;
    const auto added = addRows(files);
    if (deviceConfigurator_) deviceConfigurator_->filesCreated(added);
    if (eventGenerator_) journalled(eventGenerator_->filesWereScanned(added));
}

void STVFileWatcher::didDetectModificationOfMultipleFiles(STVProgressiveDirectoryScanner*,
                                                          const Files& files) {
    // A file that vanished before it could be read is gone, not a file of size 0: it is
    // handled as deleted rather than recorded with made-up attributes.
    // One whose look its file system held rests.
    Files changed, vanished;
    const auto looks = looksAt(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!looks[i]) continue;
        if (looks[i]->onDisk.exists) takeAttributes(*files[i], looks[i]->onDisk);
        (looks[i]->onDisk.exists ? changed : vanished).push_back(files[i]);
    }
    if (!changed.empty()) {
        if (!eventGenerator_ || journalled(eventGenerator_->filesWereScanned(changed))) {
            databaseConnection_->fileHandler()->updateJustChangedFilesSkippingDirectories(changed,
                                                                                          true);
        }
    }
    if (!vanished.empty()) deleteRows(vanished);
}

void STVFileWatcher::didDetectDeletionOfMultipleFiles(STVProgressiveDirectoryScanner*,
                                                      const Files& files) {
    deleteRows(files);
}

// The monitor's reports.

void STVFileWatcher::willReportRunOfChanges(Monitor*) {
    beginRun();
}

void STVFileWatcher::didReportRunOfChanges(Monitor*, bool moreFollow) {
    if (!run_) return;
    endRun();
    // Another connection (the main thread, the journal watcher) waited for the lock while the
    // run held it: it is given the chance to take it before the next run does.
    if (moreFollow && SQLiteDatabase::lockWaits() != lockWaitsAtRunStart_)
        std::this_thread::sleep_for(kLockHandOver);
}

void STVFileWatcher::beginRun() {
    // Elsewhere the journal rows are written through another connection on this thread, which
    // would wait for the lock the run holds.
    if (run_ || !journalsThroughOwnConnection()) return;
    lockWaitsAtRunStart_ = SQLiteDatabase::lockWaits();
    run_ = std::make_unique<STVDatabaseTransaction>(*databaseConnection_->databaseHandler());
    // Without it each change commits on its own.
    if (!run_->began()) {
        run_.reset();
        return;
    }
    // The file manager, told of a path, asks the backup about it at once.
    eventGenerator_->holdFeed();
}

void STVFileWatcher::endRun() {
    if (!run_) return;
    const bool stored = run_->commit();
    run_.reset();
    eventGenerator_->releaseFeed();
    // Rolled back as a whole: its changes are found again by the comparison that follows.
    if (!stored) {
        otherNamesAfterRun_.clear();
        journalled(false);
        return;
    }
    recordOtherNamesAfterRun();
}

void STVFileWatcher::outsideRun(const std::function<void()>& call) {
    const bool inRun = run_ != nullptr;
    endRun();
    call();
    if (inRun) beginRun();
}

void STVFileWatcher::didDetectAdditionOfFile(Monitor*, const File& file) {
    if (!file) return;
    if (file->is_folder()) {
        databaseConnection_->fileHandler()->addFiles({file});
        scanner_->handleUpdateOfFolderTree();
        return;
    }
    OneCommit together(*this);
    if (!together.began() || addRows({file}).empty()) return;
    if (eventGenerator_) journalled(eventGenerator_->fileWasCreated(file));
    together.commit();
}

void STVFileWatcher::didDetectModificationOfFile(Monitor*, const File& file) {
    if (!file) {
        logError("Monitor sent nil driven file");
        return;
    }
    if (!file->file_id()) {
        logError("Monitor not set file_id");
        return;
    }
    if (file->is_folder()) return;
    // Readable is asked only of an item there.
    const auto look = looksAt({file}).front();
    if (!look || !look->readable) return;
    takeAttributes(*file, look->onDisk);
    const auto others = otherNamesOf(*file, look->onDisk, {*file->file_id()});
    OneCommit together(*this);
    if (!together.began()) return;
    databaseConnection_->fileHandler()->updateJustChangedFile(*file);
    if (eventGenerator_) journalled(eventGenerator_->fileWasChanged(file));
    if (!others.empty()) recordChanges(others);
    together.commit();
}

void STVFileWatcher::didDetectDeletionOfFile(Monitor*, const File& file) {
    if (file) deleteRow(file);
}

void STVFileWatcher::didDetectMovingOfFile(Monitor* monitor,
                                           const STVFileMovingInformation& information) {
    auto& table = *databaseConnection_->fileHandler();
    const auto& moved = information.drivenFile();
    if (!moved) return;
    const auto destinationPath = VolumePath::parseLoosely(information.destinationDBPath());
    const std::string destination = destinationPath ? destinationPath->text() : "";
    // Moved to a name that cannot travel (or into a folder of such a name): the service could
    // never be sent the move, and would keep the item at its old path. It leaves the backup.
    if (!destinationPath || !XML::isValidXMLText(destination)) {
        deleteRow(moved);
        return;
    }
    // Moved onto an item the table holds (a save by rename, `mv y x`): that item is replaced.
    if (auto target = table.fileWithPath(*destinationPath);
        target && target->file_id() != moved->file_id()) {
        if (!moved->is_folder() && !target->is_folder()) {
            // The destination's row keeps its history and takes the new contents, which
            // travel as a change of it; the moved row is gone.
            deleteRow(moved);
            didDetectModificationOfFile(monitor, target);
            return;
        }
        deleteRow(target);
    }
    // The journal first: a move it could not take is found again by the rescan that follows.
    if (eventGenerator_ && !journalled(eventGenerator_->fileWasMoved(information))) return;
    table.moveFile(information);
    moveDone(information);
}

void STVFileWatcher::moveDone(const STVFileMovingInformation& information) {
    auto moved = std::make_shared<STVDrivenFile>(*information.drivenFile());
    if (const auto destination = VolumePath::parseLoosely(information.destinationDBPath()))
        moved->setFilePath(destination->text());
    Files rows{moved};
    if (moved->is_folder()) getChildrenRecursivelyForFolder(*moved, rows);
    // The file manager shows the items at their new paths, where it finds no badge until it
    // hears that the backup knows them there.
    if (eventGenerator_) eventGenerator_->filesMovedOrRemoved(rows);
    if (!moved->is_folder()) return;
    // Notices of changes made in the folder just before it moved name its old path, where
    // nothing is found any more: the folder's tree is compared with its rows instead.
    auto& table = *databaseConnection_->fileHandler();
    for (const auto& row : rows) {
        if (row->is_folder()) table.resetScannedStatusForDrivenFile(*row);
    }
    scanner_->handleUpdateOfFolderTree();
}

void STVFileWatcher::didDetectMovingOfSelectedFolder(Monitor*,
                                                     const STVFileMovingInformation& information) {
    // The configurator writes the move through its own connection, and is waited for.
    if (deviceConfigurator_) outsideRun([&] { deviceConfigurator_->moveFolder(information); });
    if (eventGenerator_) journalled(eventGenerator_->fileWasMoved(information));
    if (information.drivenFile()) moveDone(information);
}

void STVFileWatcher::didDetectAdditionOfMultipleFiles(Monitor*, const Files& files) {
    Files readable;
    bool folderAmongThem = false;
    const auto looks = looksAt(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!looks[i] || !looks[i]->readable) continue;
        readable.push_back(files[i]);
        folderAmongThem = folderAmongThem || files[i]->is_folder();
    }
    if (readable.empty()) return;
    OneCommit together(*this);
    if (!together.began()) return;
    const auto added = addRows(readable);
    if (folderAmongThem) scanner_->handleUpdateOfFolderTree();
    if (deviceConfigurator_) deviceConfigurator_->filesCreated(added);
    if (eventGenerator_) journalled(eventGenerator_->filesWereCreated(added));
    together.commit();
}

void STVFileWatcher::didDetectModificationOfMultipleFiles(Monitor*, const Files& files) {
    std::set<std::string> known;
    for (const auto& file : files)
        if (file->file_id()) known.insert(*file->file_id());
    Files notFolders, changed, others;
    for (const auto& file : files)
        if (!file->is_folder()) notFolders.push_back(file);
    const auto looks = looksAt(notFolders);
    for (std::size_t i = 0; i < notFolders.size(); ++i) {
        const auto& file = notFolders[i];
        if (!looks[i] || !looks[i]->readable) continue;
        takeAttributes(*file, looks[i]->onDisk);
        changed.push_back(file);
        for (auto& other : otherNamesOf(*file, looks[i]->onDisk, known)) {
            known.insert(*other->file_id());
            others.push_back(std::move(other));
        }
    }
    changed.insert(changed.end(), others.begin(), others.end());
    recordChanges(changed);
}

void STVFileWatcher::recordChanges(const Files& changed) {
    if (changed.empty()) return;
    OneCommit together(*this);
    if (!together.began()) return;
    databaseConnection_->fileHandler()->updateJustChangedFilesSkippingDirectories(changed, false);
    if (eventGenerator_) journalled(eventGenerator_->filesWereChanged(changed));
    together.commit();
}

void STVFileWatcher::didDetectDeletionOfMultipleFiles(Monitor*, const Files& files) {
    deleteRows(files);
}

// Deletions.

void STVFileWatcher::getChildrenRecursivelyForFolder(const STVDrivenFile& folder, Files& result) {
    Files children;
    // Without a path, its children would be given paths at the volume's root.
    if (!folder.filePath()) return;
    const auto folderPath = VolumePath::parseLoosely(*folder.filePath());
    if (!folderPath) return;
    // Rows marked deleted already are left out: read back, their missing name is an empty one,
    // which would give each of them the folder's own path and send its deletion again.
    for (auto& child : databaseConnection_->fileHandler()->notDeletedFilesWithParentID(
             folder.file_id().value_or(""))) {
        const auto path = folderPath->child(*child->name_long());
        if (!path) continue;
        child->setFilePath(path->text());
        children.push_back(child);
    }
    result.insert(result.end(), children.begin(), children.end());
    for (const auto& child : children) {
        if (child->is_folder()) getChildrenRecursivelyForFolder(*child, result);
    }
}

void STVFileWatcher::deleteRow(const File& file) {
    auto& table = *databaseConnection_->fileHandler();
    Files rows{file};
    if (file->is_folder()) getChildrenRecursivelyForFolder(*file, rows);
    // Rows whose deletion the journal could not take stay, so that a rescan finds it again.
    if (eventGenerator_ && !journalled(eventGenerator_->filesWasDeleted(rows))) return;
    table.markFileAsDeleted(*file);
    table.markFilesAsDeleted(rows);
    if (eventGenerator_) eventGenerator_->filesMovedOrRemoved(rows);
}

void STVFileWatcher::deleteRows(const Files& files) {
    Files rows(files.begin(), files.end());
    for (const auto& file : files) {
        if (file->is_folder()) getChildrenRecursivelyForFolder(*file, rows);
    }
    if (eventGenerator_ && !journalled(eventGenerator_->filesWasDeleted(rows))) return;
    databaseConnection_->fileHandler()->markFilesAsDeleted(rows);
    // Items the backup lets go of while they stay on disk (a folder excluded) lose their badge.
    if (eventGenerator_) eventGenerator_->filesMovedOrRemoved(rows);
}

void STVFileWatcher::processDeletedDrivenFilesInRunLoop(const Files& files) {
    if (deviceConfigurator_) deviceConfigurator_->beginConfiguration();
    // Every row gets a deletion of its own, also a file whose last change has not travelled yet:
    // the service may hold an earlier copy. Should the folder be selected again before its
    // deletion was sent, that deletion is dropped, and each file's decides whether it goes.
    deleteRows(files);
    if (deviceConfigurator_) deviceConfigurator_->endConfiguration();
}
