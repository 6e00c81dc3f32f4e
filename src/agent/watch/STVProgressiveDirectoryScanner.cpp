#include "agent/watch/STVProgressiveDirectoryScanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "agent/database/NoPlace.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/watch/OtherFileSystems.h"
#include "agent/watch/RunLooks.h"
#include "agent/watch/STVFileTester.h"
#include "agent/watch/STVItemOnDisk.h"
#include "agent/watch/Selection.h"
#include "agent/workers/BoundedRead.h"
#include "common/MountPoints.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/VolumePath.h"
#include "platform/FileFacts.h"
#include "platform/ReachedPath.h"
#include "platform/XML.h"

namespace {

platform::Scheduler::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Scheduler::Duration>(
        std::chrono::duration<double>(value));
}

// Nothing at the path, or no folder. An item that cannot be looked at (a folder on the way the
// agent may not enter, a file system that stopped answering) is not known to be gone.
bool isGone(const std::string& fsPath) {
    const platform::ReachedPath reached(fsPath);
    struct stat facts {};
    if (fstatat(reached.folder(), reached.name(), &facts, AT_SYMLINK_NOFOLLOW) == 0)
        return !S_ISDIR(facts.st_mode);
    return errno == ENOENT || errno == ENOTDIR;
}

// Whether a volume is still mounted at its mount point. One unmounted before the agent learnt
// of it (lazily) leaves a plain folder of the file system around it, where every selected
// folder would seem gone.
bool isStillMounted(const std::string& mountPoint) {
    if (mountPoint == "/") return true;
    const auto itsOwn = platform::files::fileSystemAt(AT_FDCWD, mountPoint.c_str());
    const auto around = platform::files::fileSystemAt(
        AT_FDCWD, std::filesystem::path(mountPoint).parent_path().c_str());
    return itsOwn && around && *itsOwn != *around;
}

}  // namespace

STVProgressiveDirectoryScanner::STVProgressiveDirectoryScanner(
    STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry)
    : databaseConnection_(databaseConnection), deviceEntry_(std::move(deviceEntry)) {}

STVProgressiveDirectoryScanner::~STVProgressiveDirectoryScanner() {
    invalidate();
}

std::optional<std::string> STVProgressiveDirectoryScanner::mountPoint() const {
    const auto volume = deviceEntry_.volume();
    if (!volume) {
        no_place::noteDevice(deviceEntry_.deviceId());
        return std::nullopt;
    }
    return volume->mountPoint();
}

void STVProgressiveDirectoryScanner::activate() {
    if (waitForLastScannedFolderTimer_) invalidate();
    heldFolders_.clear();
    armRescanTimer(kFolderScannedStatusExpirationInterval);
    reconcileTimer_ = scheduler()->every(
        seconds(kReconcileInterval), [this] { reconcileTimerAction(); },
        seconds(kReconcileFirstFire));
    queueNextPass();
}

void STVProgressiveDirectoryScanner::invalidate() {
    platform::Scheduler::cancel(waitForLastScannedFolderTimer_);
    platform::Scheduler::cancel(reconcileTimer_);
    platform::Scheduler::cancel(nextPass_);
    widenPageCache(false);
}

void STVProgressiveDirectoryScanner::widenPageCache(bool widened) {
    if (widened == pageCacheWidened_ || !databaseConnection_) return;
    pageCacheWidened_ = widened;
    databaseConnection_->databaseHandler()->setPageCacheKiB(
        widened ? kScanningPageCacheKiB : STVDatabaseWrapper::kDefaultPageCacheKiB);
}

void STVProgressiveDirectoryScanner::armRescanTimer(double delay) {
    platform::Scheduler::cancel(waitForLastScannedFolderTimer_);
    rescanFireDate_ = scheduler()->now() + seconds(delay);
    waitForLastScannedFolderTimer_ = scheduler()->after(seconds(delay), [this] { timerFire(); });
}

void STVProgressiveDirectoryScanner::queueNextPass() {
    platform::Scheduler::cancel(nextPass_);
    nextPass_ = scheduler()->after(platform::Scheduler::Duration::zero(),
                                   [this] { scanUnscannedFolders(); });
}

void STVProgressiveDirectoryScanner::handleUpdateOfFolderTree() {
    scanUnscannedFolders();
}

void STVProgressiveDirectoryScanner::timerFire() {
    // The folders held by their file systems are tried again.
    heldFolders_.clear();
    scanUnscannedFolders();
}

void STVProgressiveDirectoryScanner::reconcileTimerAction() {
    reconcile();
}

STVProgressiveDirectoryScanner::Files STVProgressiveDirectoryScanner::getFoldersToScan() {
    return databaseConnection_->fileHandler()->getUnscannedFolders();
}

bool STVProgressiveDirectoryScanner::isInsideSelection(const File& folder,
                                                       const std::vector<std::string>& selected) {
    folder->setFilePath(databaseConnection_->fileHandler()->fullFilePathForFile(*folder));
    if (!folder->filePath()) return false;
    return std::any_of(selected.begin(), selected.end(), [&](const auto& rule) {
        return STVFileTools::filePath(*folder->filePath(), rule);
    });
}

std::vector<std::string> STVProgressiveDirectoryScanner::selectedFolders() {
    std::vector<std::string> selected;
    for (const auto& node : databaseConnection_->fscrHandler()->notExcludedNodes()) {
        if (node.root_folder()) selected.push_back(*node.root_folder());
    }
    return selected;
}

STVProgressiveDirectoryScanner::File STVProgressiveDirectoryScanner::filterAndUpdateExcludedFolders(
    const Files& folders) {
    const auto selected = selectedFolders();
    // Only the first folder inside the selection is looked at here; the candidates after it are
    // looked at (and stamped when outside) as the pass goes on, so their paths are not worked
    // out now.
    for (const auto& folder : folders) {
        if (isInsideSelection(folder, selected)) return folder;
        databaseConnection_->fileHandler()->updateScannedStatusForDrivenFile(*folder);
    }
    return nullptr;
}

void STVProgressiveDirectoryScanner::scanUnscannedFolders() {
    auto candidates = getFoldersToScan();
    // A folder its file system held waits for the rescan timer, which is armed within the
    // reads' limit while any does.
    std::erase_if(candidates, [&](const File& candidate) {
        return candidate->file_id() && heldFolders_.count(*candidate->file_id());
    });
    const auto folder = filterAndUpdateExcludedFolders(candidates);
    widenPageCache(folder != nullptr);
    if (!folder) {
        if (!waitForLastScannedFolderTimer_) {
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelError, workerDeviceId(),
                "waitForLastScannedFolderTimer is nil, while scanner is active. It is a bug.",
                true);
            return;
        }
        // Before the first configuration there may be no folder row, so no date: the timer
        // then waits a whole interval; a configuration or the next activation starts scans.
        double delay = kFolderScannedStatusExpirationInterval;
        const auto oldest = databaseConnection_->fileHandler()->getLastScannedFolder();
        if (oldest && oldest->scanned()) {
            const auto due =
                *oldest->scanned() +
                std::chrono::duration_cast<SQLiteDate::duration>(
                    std::chrono::duration<double>(kFolderScannedStatusExpirationInterval));
            delay = std::chrono::duration<double>(due - scheduler()->date()).count();
        }
        delay = std::max(delay, kShortestRescanDelay);
        if (!heldFolders_.empty())
            delay = std::min(delay, std::chrono::duration<double>(BoundedRead::limit()).count());
        armRescanTimer(delay);
        return;
    }
    // The folders after the first among the candidates join the pass while their files fill
    // less than a slice: a pass's reports, and their durable commits, then serve many small
    // folders rather than one.
    Files batch(std::find(candidates.begin(), candidates.end(), folder), candidates.end());
    if (scanFolders(batch)) queueNextPass();
}

std::optional<std::string> STVProgressiveDirectoryScanner::goneSelectedFolder(
    const STVDrivenFile& folder, const std::vector<VolumePath>& selected,
    const std::vector<VolumePath>& excluded) const {
    const auto place = VolumePath::parseLoosely(folder.filePath().value_or(""));
    if (!place || place->isRoot() ||
        std::find(selected.begin(), selected.end(), *place) == selected.end())
        return std::nullopt;
    // Inside another selected folder, the test of the folder above finds it gone.
    STVItemOnDisk above;
    above.exists = above.isDirectory = true;
    if (selection::contains(place->parent(), above, selected, excluded)) return std::nullopt;
    const auto volume = deviceEntry_.volume();
    if (!volume || !isStillMounted(volume->mountPoint())) return std::nullopt;
    const std::string local = volume->toLocal(*place);
    // Hidden by another file system mounted on a folder on its way is not gone.
    if (!isGone(local) || other_file_systems::holding(*volume, local)) return std::nullopt;
    return local;
}

bool STVProgressiveDirectoryScanner::scanFolders(const Files& candidates) {
    // Without a mount point no folder has a place to be listed at.
    const auto mount = mountPoint();
    if (!mount) return false;
    STVFileTester tester(databaseConnection_, deviceEntry_);
    tester.setExclusionsFSPaths(
        databaseConnection_->fscrHandler()->pathsOfNodesWithMountPointOrNil(*mount, true));
    const auto selected = selectedFolders();
    std::vector<VolumePath> selectedPlaces;
    for (const auto& rule : selected)
        if (auto place = VolumePath::parseLoosely(rule)) selectedPlaces.push_back(*place);
    Files added, changed, deleted, scanned, outside, reconciledChanged, reconciledDeleted,
        unrecorded;
    bool complete = true;
    // The folders are compared first, with no transaction open: a file system that holds a
    // look holds it for up to the reads' limit, and a write lock held meanwhile would make
    // every other writer of the database wait past its lock wait.
    for (const auto& folder : candidates) {
        if (added.size() + changed.size() + deleted.size() >= kSliceSize) break;
        Files reconcilable;
        std::optional<Files> rows;
        {
            // The folder's reads (its path, its unsynchronized files without a journal row, its
            // rows) see one state of the file, which is checked and locked once rather than at
            // each read. The transaction ends before the folder's file system is looked at: a
            // volume that holds a look must not hold the database.
            STVDatabaseTransaction reading(*databaseConnection_->databaseHandler(),
                                           STVDatabaseTransaction::Kind::Read);
            // The first was found inside the selection by the caller (its path worked out).
            if (folder != candidates.front() && !isInsideSelection(folder, selected)) {
                outside.push_back(folder);
                continue;
            }
            reconcilable =
                databaseConnection_->fileHandler()->notSynchronizedFilesWithNoEventsWithinFolder(
                    *folder);
            workOutPaths(reconcilable);
            rows = tester.rowsOfFolder(*folder);
        }
        synchronizeNotSynchronizedFilesWithinFolder(*folder, std::move(reconcilable),
                                                    reconciledChanged, reconciledDeleted);
        // A selected folder removed, or renamed, while nothing watched it (the agent stopped,
        // the volume away) is let go as one removed while watched: no folder above it in the
        // selection is compared, which would find it gone.
        if (const auto gone = goneSelectedFolder(*folder, selectedPlaces, tester.exclusions())) {
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelWarn, workerDeviceId(),
                "Selected folder is gone (removed or renamed while the agent was not watching "
                "it); its files are deleted from the backup: " +
                    XML::printableText(*gone),
                false);
            deleted.push_back(folder);
            scanned.push_back(folder);
            continue;
        }
        if (!tester.testDrivenFolderAppendingArraysOfFiles(*folder, added, changed, deleted,
                                                           &unrecorded, std::move(rows))) {
            complete = false;
            break;
        }
        // Held by its file system: not stamped scanned, so that it stays due, and tried again
        // once the rescan timer fires. What its listing found (when a later step was held) is
        // reported all the same.
        if (!tester.takeHeldFolders().empty()) {
            if (folder->file_id()) heldFolders_.insert(*folder->file_id());
            continue;
        }
        scanned.push_back(folder);
    }
    // A reconciled row reported deleted is not reported again by its folder's comparison, which
    // read the rows before that report.
    std::set<std::string> reconciledAway;
    for (const auto& file : reconciledDeleted)
        if (file->file_id()) reconciledAway.insert(*file->file_id());
    const auto letGo = [&](const File& file) {
        return file->file_id() && reconciledAway.count(*file->file_id()) != 0;
    };
    std::erase_if(deleted, letGo);
    std::erase_if(changed, letGo);
    if (!delegate_) return false;
    // One durable commit for the pass's whole outcome (rows, journal rows, scan dates): each
    // report's own transaction is a part of it. What was reported before a cancellation stays.
    // The watcher looks at the changed files again as it stores them (their sizes and dates
    // now): they are looked at here, in one bounded call, before the pass's transaction opens.
    std::vector<std::string> changedPaths;
    if (!reconciledChanged.empty() || !changed.empty()) {
        if (const auto volume = deviceEntry_.volume()) {
            for (const auto* files : {&reconciledChanged, &changed})
                for (const auto& file : *files)
                    if (const auto place = VolumePath::parseLoosely(file->filePath().value_or(""));
                        place && !file->filePath()->empty())
                        changedPaths.push_back(volume->toLocal(*place));
        }
    }
    const RunLooks::Also looks(changedPaths);
    std::optional<STVDatabaseTransaction> pass;
    if (commitsFolderAtOnce_) pass.emplace(*databaseConnection_->databaseHandler());
    const auto report = [&] {
        using Delegate = IProgressiveDirectoryScannerDelegate;
        for (const auto& folder : outside)
            databaseConnection_->fileHandler()->updateScannedStatusForDrivenFile(*folder);
        if (!flushFilesToDelegate(reconciledChanged,
                                  &Delegate::didDetectModificationOfMultipleFiles) ||
            !flushFilesToDelegate(reconciledDeleted, &Delegate::didDetectDeletionOfMultipleFiles))
            return false;
        // Deletions first: an item replaced by one of the other kind frees its name for the new
        // row.
        if (!flushFilesToDelegate(deleted, &Delegate::didDetectDeletionOfMultipleFiles))
            return false;
        if (!STVFileTester::shouldContinueAnyOperation()) return false;
        if (!flushFilesToDelegate(added, &Delegate::didDetectAdditionOfMultipleFiles)) return false;
        if (!STVFileTester::shouldContinueAnyOperation()) return false;
        if (!flushFilesToDelegate(changed, &Delegate::didDetectModificationOfMultipleFiles))
            return false;
        if (!STVFileTester::shouldContinueAnyOperation()) return false;
        // The scan dates go to the scanner's own connection: one commit for them all. So do the
        // change times and inode numbers of the rows that did not know them, so that the next
        // comparison can tell an edit that keeps the size and date.
        STVDatabaseTransaction transaction(*databaseConnection_->databaseHandler());
        databaseConnection_->fileHandler()->recordLastingAttributes(unrecorded);
        for (const auto& folder : scanned) delegate_->didScanContentsOfFolder(this, folder);
        transaction.commit();
        return true;
    };
    const bool reported = report();
    if (pass) pass->commit();
    return reported && complete;
}

bool STVProgressiveDirectoryScanner::flushFilesToDelegate(const Files& files, Report report) {
    if (files.empty() || !delegate_) return true;
    for (std::size_t start = 0; start < files.size(); start += kSliceSize) {
        const auto end = std::min(files.size(), start + kSliceSize);
        (delegate_->*report)(this, Files(files.begin() + static_cast<std::ptrdiff_t>(start),
                                         files.begin() + static_cast<std::ptrdiff_t>(end)));
        if (end < files.size() && !STVFileTester::shouldContinueAnyOperation()) return false;
    }
    return true;
}

void STVProgressiveDirectoryScanner::sortReconciled(Files& files, const std::string& place,
                                                    Files& modified, Files& deleted) {
    // Without a mount point every file would read as gone.
    const auto mount = mountPoint();
    if (!mount) return;
    workOutPaths(files);
    Files looked;
    std::vector<std::string> paths;
    for (auto& file : files) {
        // A row marked deleted has no name, so no path of its own; nor has one whose parents do
        // not reach the root row.
        if (!file->name_long() || !file->filePath()) continue;
        const auto fsPath = MountPoints::stringByAddingMountPoint(*file->filePath(), *mount);
        looked.push_back(file);
        paths.push_back(fsPath.value_or(""));
    }
    if (looked.empty()) return;
    // The files are looked at in one bounded call (the reads' limit for each): held past it,
    // none is taken for gone, and the next pass over the place tries them again.
    const auto readable =
        BoundedRead::of(place, [paths = std::move(paths)](const BoundedRead::Progress& progressed) {
            std::vector<bool> answers;
            for (const auto& path : paths) {
                progressed();
                answers.push_back(!path.empty() && STVItemOnDisk::isReadable(path));
            }
            return answers;
        });
    if (!readable) return;
    for (std::size_t i = 0; i < looked.size(); ++i)
        ((*readable)[i] ? modified : deleted).push_back(looked[i]);
}

void STVProgressiveDirectoryScanner::workOutPaths(Files& files) {
    auto& table = *databaseConnection_->fileHandler();
    for (auto& file : files)
        if (file->name_long() && !file->filePath())
            file->setFilePath(table.fullFilePathForFile(*file));
}

void STVProgressiveDirectoryScanner::synchronizeNotSynchronizedFilesWithinFolder(
    const STVDrivenFile& folder, Files files, Files& modified, Files& deleted) {
    if (files.empty()) return;
    const auto volume = deviceEntry_.volume();
    const auto place = VolumePath::parseLoosely(folder.filePath().value_or(""));
    if (!volume || !place) return;
    sortReconciled(files, volume->toLocal(*place), modified, deleted);
}

void STVProgressiveDirectoryScanner::reconcile() {
    if (databaseConnection_->eventJournalHandler()->eventCount() != 0) return;
    auto files = databaseConnection_->fileHandler()->notSynchronizedFilesWithNoEvents();
    const auto mount = mountPoint();
    if (!mount) return;
    Files modified, deleted;
    sortReconciled(files, *mount, modified, deleted);
    flushFilesToDelegate(
        modified, &IProgressiveDirectoryScannerDelegate::didDetectModificationOfMultipleFiles);
    flushFilesToDelegate(deleted,
                         &IProgressiveDirectoryScannerDelegate::didDetectDeletionOfMultipleFiles);
}
