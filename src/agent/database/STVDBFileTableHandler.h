#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/IFileDBAccessor.h"
#include "agent/database/JournalNotices.h"
#include "agent/database/STVDBTableHandler.h"
#include "agent/database/STVFSCRNode.h"
#include "agent/database/STVFileMovingInformation.h"
#include "common/VolumePath.h"
#include "platform/Scheduler.h"

// A folder whose last scan is older than this is scanned again.
inline constexpr double kFolderScannedStatusExpirationInterval = 259200.0;

// The table "file": one row per file and folder of the selection, below the root row of the
// volume. Rows hold no paths; a path is the chain of names from the root row down, so a move
// changes one row however much lies below it.
//
// Statements that fail leave the table as it was and answer nothing, an empty list or 0; errors
// that mean a broken file are reported by the database wrapper.
class STVDBFileTableHandler : public STVDBTableHandler, public IFileDBAccessor {
  public:
    using STVDBTableHandler::STVDBTableHandler;
    ~STVDBFileTableHandler() override;

    // The change time and inode number (name, type), added to tables made before them.
    static const char* const kLastingColumns[2][2];

    // Rows are dated, and picked by age, by the wall clock of `clock`.
    void setClock(std::shared_ptr<const platform::Scheduler> clock) { clock_ = std::move(clock); }
    // Told, once the commit has stored it, of each file whose row (and so whose journal rows)
    // this handler removes. Set while nothing writes through the handler.
    void setNotices(std::shared_ptr<JournalNotices> notices) { notices_ = std::move(notices); }

    // Lookups. Rows marked deleted have no names, so no lookup by name or path finds them.
    File fileWithFileID(const std::string& fileID);
    Files filesWithParentID(const std::string& parentID) override;
    // The children with their paths below the parent's; a deleted child, without a name, has
    // none.
    Files filesWithParent(const STVDrivenFile& parent);
    Files notDeletedFilesWithParentID(const std::string& parentID);
    File fileWithParentID(const std::string& parentID, const std::string& longName) override;
    // The live file rows of this size and modification date (the names of one file with
    // several, among others), without paths.
    Files notDeletedFilesWithSizeAndDate(std::uint64_t size, const std::optional<SQLiteDate>& date);
    // Every name of the path must name a row, each below the one before; the root gives the
    // root row. The row carries the path.
    File fileWithPath(const VolumePath& path);
    File folderWithPath(const VolumePath& path) { return fileWithPath(path); }
    // The row at the path and, when there is none, the row of the folder that would hold it
    // (when that one is stored): one walk down the path answers both, so that a new row is
    // made below its folder without looking for the folder again. The rows carry their paths.
    struct RowsAtPath {
        File row;
        File parent;
    };
    RowsAtPath rowsAtPath(const VolumePath& path);
    File getRoot();
    // The row's path, from the chain of its parents; nothing (said once in the log) for a row
    // whose chain does not reach the root row, as it has no place on the volume.
    std::optional<std::string> fullFilePathForFile(const STVDrivenFile& file);
    // What a walk up from a row through the rows above it finds, a statement a row: their
    // names, nearest first, and whether it reached the root row; and, where asked, whether the
    // event journal holds a move of one of them that the service has not yet been told of (or
    // is being told of), read with the same statement. The walk ends at the root row, at a
    // missing row, at a row seen before (a damaged table whose parents go round) and at the
    // first move.
    struct RowsAbove {
        std::vector<std::string> names;
        bool rooted = false;
        bool move = false;
    };
    RowsAbove rowsAbove(const STVDrivenFile& file, bool askForMoves);
    // The row's path from what a walk above it found, as fullFilePathForFile.
    std::optional<std::string> pathBelow(const RowsAbove& above, const STVDrivenFile& file);
    Files& fillFullPathsForFiles(Files& files);
    // The folder's row, stored first with its missing ancestors when absent; nothing when a
    // row cannot be stored (no root row, an unknown device, a name that cannot be stored).
    File getOrCreateParentWithPath(const VolumePath& path, const std::string& deviceId);

    // Lookups by folder rule: the rule's id taken as a parent id (a rule without one has no
    // rows). The rows, deleted ones included; the one with that name; each row's name; and
    // each row's path below the rule's folder.
    Files getFilesInFSCRNode(const STVFSCRNode& node);
    File getFileInFSCRNode(const STVFSCRNode& node, const std::string& name);
    std::vector<std::string> getNamesOfFilesInFSCRNode(const STVFSCRNode& node);
    std::vector<std::string> getAbsolutePathsOfFilesInFSCRNode(const STVFSCRNode& node);

    // Stores new rows in one transaction and gives back those stored. A row whose id or name is
    // taken in its folder is left out, as is one that cannot be stored; the others go on.
    // Nothing when the transaction failed. A model without an id gets one. Adding a folder again
    // clears its scan date, so that it is scanned anew.
    std::optional<Files> addFiles(const Files& files) override;

    // Changes seen on disk: new size and date, no longer backed up.
    void updateJustChangedFile(const STVDrivenFile& file, bool scanned = false);
    void updateJustChangedFilesSkippingDirectories(const Files& files, bool scanned);
    // The change times and inode numbers of rows that did not know them (stored before they
    // were kept), as a look found them with the rows' size and date: a row whose size or date
    // changed since, or that knows them, is left as it is.
    void recordLastingAttributes(const Files& files);
    // The result of an upload; written only when it carries its checksum and both dates.
    void updateFile(const STVFileUpdateInformation& information) override;
    void updateMD5(const std::string& md5, const std::string& fileID);
    // The service may not hold what the rows say was uploaded (a table older than the
    // service's store): no checksum and no upload date, so that the next upload of each sends
    // the file, as a delta over whatever the service holds.
    void forgetUploads(const Files& files);
    // The service holds other bytes than the rows' (its own newer version, kept): no checksum,
    // so that the next upload of each sends the file rather than only its date; the files stay
    // backed up.
    void forgetContents(const Files& files);
    void updateSize(uint64_t size, const std::string& fileID);

    // Removing a row removes the files directly in it and their journal rows; a folder that
    // still holds a folder row is not removed.
    void removeFiles(const Files& files) override;
    void removeFileWithID(const std::string& fileID);
    // The row stays, without names, until the service has been told of the deletion.
    void markFileAsDeleted(const STVDrivenFile& file);
    void markFilesAsDeleted(const Files& files);
    // Only the moved row changes; everything below it follows.
    void moveFile(const STVFileMovingInformation& information);
    // A file deleted and made again at its path before the service heard of the deletion: the
    // new row takes over what the old one says the service holds there (its checksum, and, for
    // the same size and date, that it is backed up), and the old row goes.
    void replaceDeletedFile(const std::string& oldID, const std::string& newID);

    // Scans: at most 100 live folders never scanned or scanned too long ago.
    Files getUnscannedFolders() override;
    void updateScannedStatusForDrivenFile(const STVDrivenFile& file) override;
    void resetScannedStatusForDrivenFile(const STVDrivenFile& file);
    // False when the table could not be written.
    bool resetScannedStatusForAllFiles();
    // The folder whose scan is oldest.
    File getLastScannedFolder();

    // Files never uploaded and not waiting in the event journal.
    Files notSynchronizedFilesWithNoEvents();
    Files notSynchronizedFilesWithNoEventsWithinFolder(const STVDrivenFile& folder);

    // Counters. Live files have names; deleted ones do not; folders never count.
    int64_t fileCount();
    int64_t fileSize();
    int64_t completedFileCount();
    int64_t completedFileSize();
    int64_t remainingFileCount();
    int64_t remainingFileSize();
    int64_t deletedFileCount();
    int64_t deletedFileSize();
    // The six counters above (remaining, completed, deleted: count and size) in one statement
    // that reads indexes only, never the table's rows, for a caller that wants them all.
    struct FileCounters {
        int64_t remainingCount = 0;
        int64_t remainingSize = 0;
        int64_t completedCount = 0;
        int64_t completedSize = 0;
        int64_t deletedCount = 0;
        int64_t deletedSize = 0;
    };
    FileCounters fileCounters();
    uint64_t backup_count();
    uint64_t backup_size();
    uint64_t pending_count();
    uint64_t pending_size();
    // Files with an event that failed more than three times, each counted once.
    uint64_t error_count();
    uint64_t error_size();
    uint64_t eventjournal_count();
    bool hasUnscannedFolders();
    // From the scan dates' index: one look, not a walk.
    std::optional<SQLiteDate> dateOfLastScannedFile();
    int64_t summaryFileSizeWithIDs(const std::vector<std::string>& fileIDs);

  private:
    // Whether a name of the row cannot travel to the service, so that the row is never stored.
    bool refusesNamesOf(const STVDrivenFile& file);
    // Whether the name (of the item at the path in the volume) cannot travel; logged once a path.
    bool refuseNameThatCannotTravel(const std::string& name, const std::string& path);
    struct Walk;

    Files nodesForQueryResult(STVResultSetWrapper& resultSet);
    Files filesForQuery(const std::string& sql, const std::vector<SQLiteValue>& arguments = {});
    File firstFileForQuery(const std::string& sql, const std::vector<SQLiteValue>& arguments = {});
    Walk walkPath(const std::vector<std::string>& components);
    // The id of the row of that name in the folder.
    std::optional<std::string> childID(const std::string& parentID, const std::string& name);
    // The folder a path's look-up last passed through just above its end, while the write
    // transaction it was read in stands (only this connection changes the table then): the
    // notices of one folder's files come one after another. Its row is read when first asked.
    struct KnownFolder {
        VolumePath path;
        std::string fileID;
        File row;
        std::uint64_t writeState = 0;
    };
    const KnownFolder* knownFolderAt(const VolumePath& path);
    void rememberFolder(const VolumePath& path, const std::string& fileID, File row);
    RowsAtPath rowsInKnownFolder(const VolumePath& path);
    bool createUpdateStatementIfDoesntExist();
    void createDefaultBindingsIfDoesntExist();
    bool insertFile(STVDrivenFile& file);
    bool isInsideFolder(const std::string& fileID, const std::string& folderID);
    // Runs `update`, a statement that ends in "IN (", over the files' ids in one transaction.
    void updateInBatches(const Files& files, const std::string& update);
    // Completes a statement that ends in "IN (" with a list of ids, in batches small enough for
    // SQLite to bind, and hands each to `run`.
    static void forEachBatchOfIDs(
        const std::vector<std::string>& ids, const std::string& sqlBeforeList,
        const std::function<void(const std::string& sql, const std::vector<SQLiteValue>& values)>&
            run);
    SQLiteDate now() const { return FileDate::of(clock_->date()); }

    std::shared_ptr<const platform::Scheduler> clock_ = platform::Scheduler::main();
    std::shared_ptr<STVPreparedStatementWrapper> preparedUpdateStatement_;
    std::vector<SQLiteValue> defaultBinding_;
    std::vector<SQLiteValue> insertValues_;  // the last row's, only used inside addFiles
    std::shared_ptr<STVPreparedStatementWrapper> preparedLookupStatement_;
    // Forgotten by every change of a row's name or parent, and every removal.
    std::optional<KnownFolder> knownFolder_;
    std::shared_ptr<JournalNotices> notices_;
};
