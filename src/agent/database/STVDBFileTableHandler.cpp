/*
 * Keeps the rows of the "file" table, in which a file or folder knows its parent by id and its own
 * name, so paths are worked out and not stored. Lookups by path walk down from the root row, or
 * start from one remembered folder that holds until the database changes or a row is moved or
 * deleted; paths of known rows are found by climbing parent ids. Inserts share one prepared
 * statement and one list of values, both set up by addFiles before insertFile runs. A NULL name
 * marks a deleted row and a NULL upload date a file still to be sent, and the counters rest on
 * these two marks.
 */
#include "agent/database/STVDBFileTableHandler.h"

#include <sqlite3.h>

#include <set>

#include "agent/database/DatabaseQueries.h"
#include "agent/database/NoPlace.h"
#include "agent/database/STVDatabaseTableNames.h"
#include "common/DBFormat.h"
#include "common/LoggedOnce.h"
#include "common/MountPoints.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "platform/XML.h"

using DatabaseQueries::dateTextOrNull;

namespace {

// Well below SQLite's limit on bound values in one statement.
constexpr size_t kIDsPerStatement = 500;

constexpr const char* kSelectByParentAndName =
    "SELECT * FROM file WHERE parent_id = ? AND name_long = ?";

// A row whose id, or whose name in its folder, is taken is left out and the stored row stays as
// it is. The foreign keys keep out a row of an unknown device (so nothing is stored before the
// device row exists) or of an unknown parent. A single-row insert also needs no statement
// journal, which an insert from a select would write for every row.
constexpr const char* kInsertStatement =
    "INSERT OR IGNORE INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
    "synchronized, scanned, retry_count, courier_drive_id, md5, modify_date, size, fcr, "
    "change_date, inode) VALUES (:file_id, :parent_id, :device_id, :is_folder, :name_short, "
    ":name_long, :synchronized, :scanned, :retry_count, :courier_drive_id, :md5, :modify_date, "
    ":size, :fcr, :change_date, :inode)";

// Positions of the insert's parameters: SQLite numbers named parameters by first appearance.
enum InsertParameter {
    // These values also index the list of column names in nodesForQueryResult and the two lists of
    // bound values. A new column therefore needs the same position in the insert's SQL, here and
    // in that list of names; a shift in one of them would put values into the wrong columns
    // without an error.
    kFileID,
    kParentID,
    kDeviceID,
    kIsFolder,
    kNameShort,
    kNameLong,
    kSynchronized,
    kScanned,
    kRetryCount,
    kCourierDriveID,
    kMD5,
    kModifyDate,
    kSize,
    kFCR,
    kChangeDate,
    kInode,
    // Stays last, so that it equals the number of entries before it, now 16.
    // createUpdateStatementIfDoesntExist compares it with what SQLite counts in the SQL, and a
    // parameter added on one side alone stops all inserts.
    kInsertParameterCount,
};

void logLine(unsigned level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", message, level >= STVLogLevelError);
}

// In place: a value that holds a text already keeps its buffer for the new one.
void setTextOrDefault(SQLiteValue& value, const std::optional<std::string>& text,
                      const SQLiteValue& fallback) {
    if (text)
        value = *text;
    else
        value = fallback;
}

// The change time and inode number as the columns keep them (nanoseconds since 1970; the
// inode number's 64 bits as SQLite's signed integer).
SQLiteValue changeDateOrNull(const std::optional<SQLiteDate>& date) {
    // An unknown date becomes NULL, not zero: recordLastingAttributes looks for NULL to find the
    // rows whose change time has yet to be filled in.
    if (!date) return std::monostate{};
    return static_cast<long long>(FileDate::nanosecondsSince1970(*date));
}

SQLiteValue inodeOrNull(const std::optional<uint64_t>& inode) {
    if (!inode) return std::monostate{};
    // Numbers from 2^63 up turn negative in the column, the largest one into -1.
    // nodesForQueryResult casts back and regains the same 64 bits, but comparing sizes of such
    // numbers in SQL would give a wrong order.
    return static_cast<long long>(*inode);
}

// The modify date of folders that getOrCreateParentWithPath makes up: the path alone tells nothing
// of the real date.
SQLiteDate unixEpoch() {
    return SQLiteDate{};
}

}  // namespace

// How far a path resolves: the row of its longest stored prefix and how many components that
// prefix has.
struct STVDBFileTableHandler::Walk {
    // Null when the id reached has no row, which for an empty path or an unknown first component
    // means that the root row is missing.
    File row;
    // With /a/b/c asked for and only a and b stored, this is 2, row is b and folderID is b's id.
    // With c stored too it is 3 and row is c, while folderID is still b's id: in both cases the
    // folder that holds, or would hold, the last component.
    size_t matched = 0;
    // The id of the folder the last step looked in.
    std::string folderID;
};

STVDBFileTableHandler::~STVDBFileTableHandler() = default;

const char* const STVDBFileTableHandler::kLastingColumns[2][2] = {
    {kFileTableColumnChangeDate, "INTEGER"},
    {kFileTableColumnInode, "INTEGER"},
};

// Reading rows.

STVDBFileTableHandler::Files STVDBFileTableHandler::nodesForQueryResult(
    STVResultSetWrapper& resultSet) {
    // Turns the rows into objects and closes the result, so the caller cannot read on from it. No
    // path is set here, because a row does not know its own; callers that need one fill it in
    // afterwards.
    Files files;
    int column[kInsertParameterCount] = {};
    bool indexed = false;
    while (resultSet.next()) {
        // The positions hold for the whole result, so the names are looked up once, at the first
        // row. Going by name keeps SELECT * working whatever the order of the table's columns,
        // which matters for columns added to an existing table.
        if (!indexed) {
            // Must follow the order of InsertParameter, since the loop below stores the position
            // of names[i] at column[i].
            const char* names[kInsertParameterCount] = {
                kFileTableColumnFileID,     kFileTableColumnParentID,
                kFileTableColumnDeviceID,   kFileTableColumnIsFolder,
                kFileTableColumnNameShort,  kFileTableColumnNameLong,
                kFileTableColumnSyncDate,   kFileTableColumnScannedDate,
                kFileTableColumnRetryCount, kFileTableColumnCourierDriveID,
                kFileTableColumnMD5,        kFileTableColumnModifyDate,
                kFileTableColumnFileSize,   kFileTableColumnFCR,
                kFileTableColumnChangeDate, kFileTableColumnInode};
            for (int i = 0; i < kInsertParameterCount; ++i) {
                column[i] = resultSet.columnIndexForName(names[i]);
            }
            indexed = true;
        }
        auto date = [&](int parameter) -> std::optional<SQLiteDate> {
            auto text = resultSet.stringForColumnIndex(column[parameter]);
            return text ? DBFormat::dateWithDBFormat(*text) : std::nullopt;
        };
        auto file = std::make_shared<STVDrivenFile>();
        file->setFile_id(resultSet.stringForColumnIndex(column[kFileID]));
        file->setParent_id(resultSet.stringForColumnIndex(column[kParentID]));
        file->setDevice_id(resultSet.stringForColumnIndex(column[kDeviceID]));
        file->setIs_folder(resultSet.boolForColumnIndex(column[kIsFolder]));
        // The NULL names of a deleted row become empty texts here, so in an object that was read
        // from the table a deleted row shows as an empty name, not as a missing one.
        file->setName_short(resultSet.stringForColumnIndex(column[kNameShort]).value_or(""));
        file->setName_long(resultSet.stringForColumnIndex(column[kNameLong]).value_or(""));
        file->setSynchronized(date(kSynchronized));
        file->setScanned(date(kScanned));
        file->setRetry_count(resultSet.intForColumnIndex(column[kRetryCount]));
        file->setCourier_drive_id(resultSet.stringForColumnIndex(column[kCourierDriveID]));
        file->setMd5(resultSet.stringForColumnIndex(column[kMD5]));
        file->setModify_date(date(kModifyDate));
        file->setSize(static_cast<uint64_t>(resultSet.bigIntForColumnIndex(column[kSize])));
        file->setFcr(resultSet.stringForColumnIndex(column[kFCR]));
        // SQLite reads a NULL as the integer 0, which would pass for a real change time in 1970.
        // The test keeps "not known" apart from that; the inode number below needs it for the same
        // reason.
        if (!resultSet.isNullForColumnIndex(column[kChangeDate]))
            file->setChange_date(FileDate::ofNanosecondsSince1970(
                resultSet.bigIntForColumnIndex(column[kChangeDate])));
        if (!resultSet.isNullForColumnIndex(column[kInode]))
            file->setInode(static_cast<uint64_t>(resultSet.bigIntForColumnIndex(column[kInode])));
        files.push_back(std::move(file));
    }
    resultSet.close();
    return files;
}

STVDBFileTableHandler::Files STVDBFileTableHandler::filesForQuery(
    const std::string& sql, const std::vector<SQLiteValue>& arguments) {
    auto result = databaseHandler()->executeQuery(sql, arguments);
    // A failed query and one without rows look the same to callers: both give an empty list.
    if (!result) return {};
    return nodesForQueryResult(*result);
}

STVDBFileTableHandler::File STVDBFileTableHandler::firstFileForQuery(
    const std::string& sql, const std::vector<SQLiteValue>& arguments) {
    Files files = filesForQuery(sql, arguments);
    // Null stands for no row as well as for a failed query. Where several rows match, the first
    // one SQLite delivers counts, so a query without an order should match one row at most.
    return files.empty() ? nullptr : files.front();
}

// Lookups.

STVDBFileTableHandler::File STVDBFileTableHandler::fileWithFileID(const std::string& fileID) {
    return firstFileForQuery("SELECT * FROM file WHERE file_id = ?", {fileID});
}

// Deleted rows come along, as they keep their parent id; notDeletedFilesWithParentID is the
// variant that leaves them out.
STVDBFileTableHandler::Files STVDBFileTableHandler::filesWithParentID(const std::string& parentID) {
    return filesForQuery("SELECT * FROM file WHERE parent_id = ?", {parentID});
}

STVDBFileTableHandler::Files STVDBFileTableHandler::filesWithParent(const STVDrivenFile& parent) {
    Files children = filesWithParentID(parent.file_id().value_or(""));
    const auto folder =
        parent.filePath() ? VolumePath::parseLoosely(*parent.filePath()) : std::nullopt;
    for (auto& child : children) {
        // A deleted row has no name, and so no path; nor has a child of a parent without one.
        const auto path = folder ? folder->child(child->name_long().value_or("")) : std::nullopt;
        child->setFilePath(path ? std::optional(path->text()) : std::nullopt);
    }
    return children;
}

STVDBFileTableHandler::Files STVDBFileTableHandler::notDeletedFilesWithParentID(
    const std::string& parentID) {
    return filesForQuery(
        "SELECT * FROM file WHERE parent_id = ? AND name_long IS NOT NULL AND name_short IS NOT "
        "NULL",
        {parentID});
}

STVDBFileTableHandler::Files STVDBFileTableHandler::notDeletedFilesWithSizeAndDate(
    std::uint64_t size, const std::optional<SQLiteDate>& date) {
    // Both size and date must match the stored values exactly. Without a date a NULL is bound, and
    // since nothing equals NULL in SQL, the answer is then an empty list and not the files without
    // a date.
    return filesForQuery(
        "SELECT * FROM file WHERE is_folder = 0 AND size = ? AND modify_date = ? AND name_long IS "
        "NOT NULL",
        {static_cast<long long>(size), dateTextOrNull(date)});
}

STVDBFileTableHandler::File STVDBFileTableHandler::fileWithParentID(const std::string& parentID,
                                                                    const std::string& longName) {
    return firstFileForQuery(kSelectByParentAndName, {parentID, longName});
}

std::optional<std::string> STVDBFileTableHandler::childID(const std::string& parentID,
                                                          const std::string& name) {
    // Prepared at the first use and then kept, because walkPath runs it once for every component
    // of a path. If preparing fails, the next call tries again.
    if (!preparedLookupStatement_) {
        preparedLookupStatement_ = databaseHandler()->prepareStatement(
            "SELECT file_id FROM file WHERE parent_id = ? AND name_long = ?");
        if (!preparedLookupStatement_) return std::nullopt;
    }
    std::optional<std::string> found;
    if (preparedLookupStatement_->bindParameters({parentID, name})) {
        if (auto result = preparedLookupStatement_->executeQuery()) {
            if (result->next()) found = result->stringForColumnIndex(0);
            // A second row is fetched just to notice duplicates. They are logged, but the first
            // row still counts, so a walk goes on with it.
            if (found && result->next()) {
                logLine(STVLogLevelError,
                        "There is more than one items in file table with the same parend_id "
                        "and name_long. It is really an error.");
            }
            // The kept statement serves the next step of the walk, so its result must be finished
            // before this call returns.
            result->close();
        }
    }
    return found;
}

STVDBFileTableHandler::Walk STVDBFileTableHandler::walkPath(
    const std::vector<std::string>& components) {
    Walk walk;
    // The walk starts at the root row's id and replaces it with the id of each component found. An
    // empty path takes no step and so ends at the root row itself.
    std::string parentID = kNilFileID;
    for (const auto& component : components) {
        walk.folderID = parentID;
        const auto found = childID(parentID, component);
        // A component that names no row ends the walk: the rest of the path is not stored, and
        // the row of a shorter path must never stand in for it.
        if (!found) break;
        ++walk.matched;
        parentID = *found;
    }
    // The steps fetch ids alone; the full row is read once, for the last id reached. Callers must
    // compare matched with the number of components before they take this row for the one they
    // asked for.
    walk.row = fileWithFileID(parentID);
    return walk;
}

STVDBFileTableHandler::File STVDBFileTableHandler::fileWithPath(const VolumePath& path) {
    // Answers null for a path that is not stored, even when its folder is; callers that need the
    // folder in that case use rowsAtPath.
    return rowsAtPath(path).row;
}

const STVDBFileTableHandler::KnownFolder* STVDBFileTableHandler::knownFolderAt(
    const VolumePath& path) {
    // One folder is remembered at a time, which pays when many items of the same folder are looked
    // up in a row. A question about another folder leaves the memory as it is, until a walk
    // replaces it.
    if (!knownFolder_ || knownFolder_->path != path) return nullptr;
    // A different write state means that the stored rows may have changed since the folder was
    // remembered, so its id and row can no longer be relied on and the path has to be walked
    // again.
    if (databaseHandler()->writeState() != knownFolder_->writeState) {
        knownFolder_.reset();
        return nullptr;
    }
    return &*knownFolder_;
}

void STVDBFileTableHandler::rememberFolder(const VolumePath& path, const std::string& fileID,
                                           File row) {
    const auto state = databaseHandler()->writeState();
    // With a state of 0 nothing is remembered, so that value can never be matched later; a folder
    // remembered earlier stays and is still checked against its own state.
    if (state == 0) return;
    // The row may be null, when the walk learned just the folder's id. rowsInKnownFolder then
    // loads it once somebody needs it.
    knownFolder_ = KnownFolder{path, fileID, std::move(row), state};
}

STVDBFileTableHandler::RowsAtPath STVDBFileTableHandler::rowsInKnownFolder(const VolumePath& path) {
    RowsAtPath rows;
    // Needs a remembered folder that is the parent of path: rowsAtPath calls this right after
    // knownFolderAt has confirmed it, and nothing may reset the memory in between.
    auto& folder = *knownFolder_;
    // The row itself by its folder and name: one statement, not its id and then its row.
    if ((rows.row = fileWithParentID(folder.fileID, path.name()))) {
        rows.row->setFilePath(path.text());
        return rows;
    }
    // Reached when the item is not stored. The folder's row is read at the first such miss and
    // kept for the next ones; if it cannot be read, both answers stay empty.
    if (!folder.row) {
        folder.row = fileWithFileID(folder.fileID);
        if (!folder.row) return rows;
        folder.row->setFilePath(folder.path.text());
    }
    // A copy: the caller may change it.
    rows.parent = std::make_shared<STVDrivenFile>(*folder.row);
    return rows;
}

STVDBFileTableHandler::RowsAtPath STVDBFileTableHandler::rowsAtPath(const VolumePath& path) {
    // The root has no parent to look in, so it takes the walk. For other paths a remembered parent
    // saves one query per level.
    if (!path.isRoot() && knownFolderAt(path.parent())) return rowsInKnownFolder(path);
    RowsAtPath rows;
    const auto components = path.components();
    Walk walk;
    {
        // One read transaction for all steps: the file is locked and checked once, not once per
        // step. It ends with the scope: one left open would keep every other connection from
        // writing.
        STVDatabaseTransaction read(*databaseHandler(), STVDatabaseTransaction::Kind::Read);
        // When the read cannot begin, the empty answer looks just like that of a path whose folder
        // is not stored.
        if (!read.began()) return rows;
        walk = walkPath(components);
    }
    // At most one of the two answers is set. For /a/b/c, three matches give c as the row, two give
    // b as the parent, and fewer give neither: a more distant ancestor is not passed off as the
    // parent.
    if (walk.matched == components.size()) {
        rows.row = walk.row;
        if (rows.row) rows.row->setFilePath(path.text());
        // The walk knows the parent's id but has not read its row, so the folder is remembered
        // without one. The next item asked for in that folder is then found in one statement.
        if (rows.row && !path.isRoot()) rememberFolder(path.parent(), walk.folderID, nullptr);
    } else if (walk.matched + 1 == components.size()) {
        rows.parent = walk.row;
        if (rows.parent) {
            rows.parent->setFilePath(path.parent().text());
            // The memory gets its own copy, since the caller receives rows.parent and may change
            // it.
            rememberFolder(path.parent(), walk.folderID,
                           std::make_shared<STVDrivenFile>(*rows.parent));
        }
    }
    return rows;
}

STVDBFileTableHandler::File STVDBFileTableHandler::getRoot() {
    File root = fileWithFileID(kNilFileID);
    // The root's path is the empty text here, while fullFilePathForFile answers "/" for the same
    // row; code that compares paths has to expect both.
    if (root) root->setFilePath("");
    return root;
}

std::optional<std::string> STVDBFileTableHandler::fullFilePathForFile(const STVDrivenFile& file) {
    if (file.file_id() == kNilFileID) return "/";
    // The path comes from the parent ids as stored now, not from the path the object may already
    // carry, so it also holds after a folder above has moved.
    return pathBelow(rowsAbove(file, false), file);
}

STVDBFileTableHandler::RowsAbove STVDBFileTableHandler::rowsAbove(const STVDrivenFile& file,
                                                                  bool askForMoves) {
    // A kept statement a row: a file lies a few levels deep, and a recursive query would gather
    // the ids in a temporary table first, which costs a hundred times as much. One row always,
    // also for a missing one: a move in the journal of an id the table has lost still counts.
    static const std::string kRowAndMoves =
        "SELECT file.file_id IS NOT NULL, file.parent_id, file.name_long, EXISTS (SELECT 1 FROM "
        "eventjournal WHERE eventjournal.file_id = ?1 AND event_type = 'Renamed') FROM (SELECT 1) "
        "LEFT JOIN file ON file.file_id = ?1";
    // The constant 0 stands in the place of the journal test, so the loop can read four columns
    // from either statement and finds no move when none was asked for.
    static const std::string kRow =
        "SELECT file_id IS NOT NULL, parent_id, name_long, 0 FROM file WHERE file_id = ?";
    RowsAbove above;
    std::set<std::string> visited;
    // The file's own id counts as visited from the start, so a chain of parents that leads back to
    // it ends the loop.
    if (file.file_id()) visited.insert(*file.file_id());
    std::optional<std::string> parentID = file.parent_id();
    // The climb ends at a missing parent id or at an id met before. In both cases rooted stays
    // false, and a ring of parents cannot keep the loop running.
    while (parentID && visited.insert(*parentID).second) {
        std::optional<std::string> grandParentID;
        std::optional<std::string> name;
        bool exists = false;
        auto result =
            databaseHandler()->executeQuery(askForMoves ? kRowAndMoves : kRow, {*parentID});
        if (result) {
            if (result->next()) {
                exists = result->boolForColumnIndex(0);
                grandParentID = result->stringForColumnIndex(1);
                name = result->stringForColumnIndex(2);
                above.move = result->boolForColumnIndex(3);
            }
            result->close();
        }
        // Tested before the root check, so rooted stays false once a move is found, and the names
        // gathered so far are just those below the moved folder. The moves of the file itself are
        // not asked for, as the climb starts at its parent.
        if (above.move || !exists) break;
        if (*parentID == kNilFileID) {
            above.rooted = true;
            break;
        }
        // Names are added from the nearest folder upward: for /a/b/c the list is b, a. The root is
        // left before this point and adds no name. An empty entry stands for a deleted folder.
        above.names.push_back(name.value_or(""));
        parentID = grandParentID;
    }
    return above;
}

std::optional<std::string> STVDBFileTableHandler::pathBelow(const RowsAbove& above,
                                                            const STVDrivenFile& file) {
    if (file.file_id() == kNilFileID) return "/";
    // A row without a name (a deleted one) adds no step to the path.
    VolumePath path;
    // Read backwards, so that the topmost folder comes first: the list b, a and the file c give
    // /a/b/c. Were b deleted, its step would be dropped and the path would be /a/c.
    for (auto name = above.names.rbegin(); name != above.names.rend(); ++name) {
        if (auto next = path.child(*name)) path = std::move(*next);
    }
    if (auto own = path.child(file.name_long().value_or(""))) path = std::move(*own);
    // Without a climb that reached the root, the names are just the lower end of some path.
    // Answering them as a path would point at another place on the volume, so the row is noted and
    // gets none.
    if (above.rooted) return path.text();
    no_place::note("file row " + file.file_id().value_or("without an id") +
                   ", whose parents do not reach the volume's root");
    return std::nullopt;
}

STVDBFileTableHandler::Files& STVDBFileTableHandler::fillFullPathsForFiles(Files& files) {
    for (auto& file : files) {
        // Replaces whatever path the object had, and clears it when the row has no place under the
        // root. The objects are changed in place, so everyone who shares them sees the new path.
        if (file) file->setFilePath(fullFilePathForFile(*file));
    }
    return files;
}

STVDBFileTableHandler::Files STVDBFileTableHandler::getFilesInFSCRNode(const STVFSCRNode& node) {
    // The id of a folder rule serves as the parent id of the files in that folder, so a rule's id
    // has to be the file_id of the folder's row. A rule without an id gives an empty list.
    return node.fscr_id() ? filesWithParentID(*node.fscr_id()) : Files{};
}

STVDBFileTableHandler::File STVDBFileTableHandler::getFileInFSCRNode(const STVFSCRNode& node,
                                                                     const std::string& name) {
    return node.fscr_id() ? fileWithParentID(*node.fscr_id(), name) : nullptr;
}

std::vector<std::string> STVDBFileTableHandler::getNamesOfFilesInFSCRNode(const STVFSCRNode& node) {
    std::vector<std::string> names;
    // Deleted rows are among the files and add an empty name, so the list has one entry for every
    // row.
    for (const auto& file : getFilesInFSCRNode(node))
        names.push_back(file->name_long().value_or(""));
    return names;
}

std::vector<std::string> STVDBFileTableHandler::getAbsolutePathsOfFilesInFSCRNode(
    const STVFSCRNode& node) {
    std::vector<std::string> paths;
    const auto folder =
        node.root_folder() ? VolumePath::parseLoosely(*node.root_folder()) : std::nullopt;
    if (!folder) {
        no_place::note("folder rule " + node.fscr_id().value_or("without an id") +
                       ", which names no folder");
        return paths;
    }
    for (const auto& name : getNamesOfFilesInFSCRNode(node)) {
        // A deleted row has no name, and so no path below the folder.
        const auto path = folder->child(name);
        // A row without a name adds the folder's own path, which keeps one entry per row in the
        // order of the names. Callers must therefore expect the folder itself in the list.
        paths.push_back(path ? path->text() : folder->text());
    }
    return paths;
}

STVDBFileTableHandler::File STVDBFileTableHandler::getOrCreateParentWithPath(
    const VolumePath& path, const std::string& deviceId) {
    const auto components = path.components();
    // Finds how much of the path is stored; the folders missing after that are then created from
    // the top down. For /a/b/c with a stored, the walk matches 1 and the second loop adds b and
    // then c.
    Walk walk = walkPath(components);
    File parent = walk.row;
    if (!parent) {
        // Every row hangs below the root row; without it nothing can be placed.
        logLine(STVLogLevelError, "Can not generate parent for file: " + path.text());
        return nullptr;
    }
    VolumePath folderPath;
    // Builds the path of the stored part again, so that new folders get full paths. The results
    // are used unchecked because the components come from a VolumePath and each is a valid name.
    for (size_t i = 0; i < walk.matched; ++i) folderPath = *folderPath.child(components[i]);
    for (size_t i = walk.matched; i < components.size(); ++i) {
        folderPath = *folderPath.child(components[i]);
        auto folder = std::make_shared<STVDrivenFile>();
        folder->setFilePath(folderPath.text());
        folder->setDevice_id(deviceId);
        folder->setIs_folder(true);
        folder->setFile_id(STVFileTools::getUUID());
        folder->setName_short(components[i]);
        folder->setName_long(components[i]);
        folder->setModify_date(unixEpoch());
        folder->setParent_id(parent->file_id());
        // One folder at a time, because the foreign key wants the parent's row to be there before
        // the child's. What addFiles answers is not used; the query after it decides.
        addFiles({folder});
        // What is stored is what counts: another connection may have stored the folder first.
        File stored = fileWithParentID(parent->file_id().value_or(""), components[i]);
        // Nothing is stored when the name cannot travel or the insert failed. Going on would hang
        // the deeper folders below a row that does not exist; folders created by earlier rounds
        // stay.
        if (!stored) return nullptr;
        stored->setFilePath(folder->filePath());
        // The next folder is placed under the id that is really stored, which differs from the new
        // one if another connection was first.
        parent = stored;
    }
    if (components.empty()) parent->setFilePath(path.text());
    return parent;
}

// Insertion.

bool STVDBFileTableHandler::createUpdateStatementIfDoesntExist() {
    if (!preparedUpdateStatement_) {
        preparedUpdateStatement_ = databaseHandler()->prepareStatement(kInsertStatement);
    }
    // Checked on every call and before any value is bound: a statement whose parameters do not
    // match the enum must not run. addFiles then gives up before it opens a transaction.
    return preparedUpdateStatement_ &&
           preparedUpdateStatement_->parameterCount() == kInsertParameterCount;
}

void STVDBFileTableHandler::createDefaultBindingsIfDoesntExist() {
    // Sets the lists up once. Texts that a file may lack get an empty text, but the names keep
    // NULL, since a row without names counts as deleted.
    if (!defaultBinding_.empty()) return;
    defaultBinding_.assign(kInsertParameterCount, std::monostate{});
    defaultBinding_[kDeviceID] = std::string();
    defaultBinding_[kCourierDriveID] = std::string();
    defaultBinding_[kMD5] = std::string();
    defaultBinding_[kFCR] = std::string();
    // Gives the working list its full size; insertFile writes to it by index and relies on that.
    insertValues_ = defaultBinding_;
}

// Names reach the service in a text protocol: bytes that are not UTF-8, and characters that XML
// cannot carry, could only travel damaged. The log names the item's whole path in a printable
// form, once for each path (every rescan meets it again): the same name in another folder is
// another item the user is told of.
bool STVDBFileTableHandler::refuseNameThatCannotTravel(const std::string& name,
                                                       const std::string& path) {
    // Answers true when the name must not be stored. The mount point is read after this test, so
    // ordinary names cost no query.
    if (XML::isValidXMLText(name)) return false;
    static LoggedOnce warned("names that are not valid UTF-8 text");
    const auto mountPoint =
        DatabaseQueries::firstText(*databaseHandler(), "SELECT mount_point FROM device");
    // Without a mount point the line names the place on the volume.
    const std::string where =
        mountPoint ? MountPoints::stringByAddingMountPoint(path, *mountPoint).value_or(path) : path;
    if (warned.first(where))
        logLine(STVLogLevelWarn, "File name is not valid UTF-8 text and is not stored: " +
                                     XML::printableText(where));
    return true;
}

bool STVDBFileTableHandler::refusesNamesOf(const STVDrivenFile& file) {
    for (const auto& name : {file.name_long(), file.name_short()}) {
        // A missing name passes, as deleted rows have none. When the file has no path, the log
        // shows the name as if it lay directly under the root.
        if (name && refuseNameThatCannotTravel(*name, file.filePath().value_or("/" + *name)))
            return true;
    }
    return false;
}

bool STVDBFileTableHandler::insertFile(STVDrivenFile& file) {
    if (refusesNamesOf(file)) return false;
    // The new id is written into the caller's object, which therefore knows its row after the
    // insert. The object keeps that id even if the row is then left out or the commit fails.
    if (!file.file_id() || file.file_id()->empty()) file.setFile_id(STVFileTools::getUUID());
    // Matters for a folder whose id is already stored: the insert would skip it and leave its old
    // scan date, so the date is cleared here to have the folder scanned again. For a new id this
    // changes no row.
    if (file.is_folder()) resetScannedStatusForDrivenFile(file);

    // Every value is set for every row; the texts reuse the buffers of the row before, so a
    // batch of rows copies its texts without allocating for each.
    std::vector<SQLiteValue>& values = insertValues_;
    values[kFileID] = *file.file_id();
    // A missing or empty parent id is stored as NULL, which SQLite lets pass as a foreign key. An
    // empty text would have to be the id of a stored row.
    if (file.parent_id() && !file.parent_id()->empty())
        values[kParentID] = *file.parent_id();
    else
        values[kParentID] = std::monostate{};
    setTextOrDefault(values[kDeviceID], file.device_id(), defaultBinding_[kDeviceID]);
    // The column's numeric affinity stores a text "1" as the integer 1 anyway.
    values[kIsFolder] = static_cast<long long>(file.is_folder() ? 1 : 0);
    setTextOrDefault(values[kNameShort], file.name_short(), defaultBinding_[kNameShort]);
    setTextOrDefault(values[kNameLong], file.name_long(), defaultBinding_[kNameLong]);
    values[kSynchronized] = dateTextOrNull(file.synchronized());
    values[kScanned] = dateTextOrNull(file.scanned());
    values[kRetryCount] = static_cast<long long>(file.retry_count());
    setTextOrDefault(values[kCourierDriveID], file.courier_drive_id(),
                     defaultBinding_[kCourierDriveID]);
    setTextOrDefault(values[kMD5], file.md5(), defaultBinding_[kMD5]);
    values[kModifyDate] = dateTextOrNull(file.modify_date());
    values[kSize] = static_cast<long long>(file.size());
    setTextOrDefault(values[kFCR], file.fcr(), defaultBinding_[kFCR]);
    values[kChangeDate] = changeDateOrNull(file.change_date());
    values[kInode] = inodeOrNull(file.inode());
    // The values outlive the run, so their texts are lent to the statement, not copied; the
    // bindings go before the values change. A row whose parent is not stored (a folder whose
    // name cannot travel) fails; one whose place another row holds inserts nothing.
    const bool done =
        preparedUpdateStatement_->bindParameters(values, SQLiteStatement::Binding::Borrowed) &&
        preparedUpdateStatement_->executeUpdate() &&
        sqlite3_changes(databaseHandler()->database()->sqliteHandle()) == 1;
    // Runs after a failure as well. The statement holds pointers into insertValues_, and the next
    // file overwrites those texts, so no binding may outlast this call.
    preparedUpdateStatement_->wrappedStatement()->clearBindings();
    return done;
}

std::optional<STVDBFileTableHandler::Files> STVDBFileTableHandler::addFiles(const Files& files) {
    if (!createUpdateStatementIfDoesntExist()) return std::nullopt;
    createDefaultBindingsIfDoesntExist();
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return std::nullopt;
    Files stored;
    for (const auto& file : files) {
        // A file that is refused, or whose place is taken, is left out and the others go on. The
        // answer can thus be shorter than the input, and callers have to go by it to know which
        // rows are new.
        if (file && insertFile(*file)) stored.push_back(file);
    }
    // No list means that the whole call failed, while an empty list means that it worked but added
    // no row.
    if (!transaction.commit()) return std::nullopt;
    return stored;
}

// Changes of existing rows.

void STVDBFileTableHandler::updateJustChangedFile(const STVDrivenFile& file, bool scanned) {
    // Both branches clear the upload date, which puts the file among the remaining ones, and leave
    // the checksum alone. The first one also records the time of this scan, for callers that met
    // the file while scanning.
    if (scanned) {
        databaseHandler()->executeUpdate(
            "UPDATE file SET size = ?, modify_date = ?, change_date = ?, inode = ?, synchronized "
            "= NULL, scanned = ? WHERE file_id = ?",
            {static_cast<long long>(file.size()), dateTextOrNull(file.modify_date()),
             changeDateOrNull(file.change_date()), inodeOrNull(file.inode()),
             DBFormat::dbFormat(now()), returnNSNullIfNil(file.file_id())});
    } else {
        databaseHandler()->executeUpdate(
            "UPDATE file SET size = ?, modify_date = ?, change_date = ?, inode = ?, synchronized "
            "= NULL WHERE file_id = ?",
            {static_cast<long long>(file.size()), dateTextOrNull(file.modify_date()),
             changeDateOrNull(file.change_date()), inodeOrNull(file.inode()),
             returnNSNullIfNil(file.file_id())});
    }
}

void STVDBFileTableHandler::recordLastingAttributes(const Files& files) {
    if (files.empty()) return;
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return;
    for (const auto& file : files) {
        // Both attributes must be known, since they are written together and a filled change date
        // bars the row from a later attempt. The SQL also asks for the same size and modify date,
        // so that a row describing an earlier state of the file does not get the attributes of the
        // present one.
        if (!file || !file->file_id() || !file->change_date() || !file->inode()) continue;
        databaseHandler()->executeUpdate(
            "UPDATE file SET change_date = ?, inode = ? WHERE file_id = ? AND change_date IS NULL "
            "AND size = ? AND modify_date = ?",
            {changeDateOrNull(file->change_date()), inodeOrNull(file->inode()), *file->file_id(),
             static_cast<long long>(file->size()), dateTextOrNull(file->modify_date())});
    }
    transaction.commit();
}

void STVDBFileTableHandler::updateJustChangedFilesSkippingDirectories(const Files& files,
                                                                      bool scanned) {
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return;
    for (const auto& file : files) {
        // Folders are passed over: a cleared upload date has no meaning for them, and the counters
        // look at files alone.
        if (file && !file->is_folder()) updateJustChangedFile(*file, scanned);
    }
    transaction.commit();
}

void STVDBFileTableHandler::updateFile(const STVFileUpdateInformation& information) {
    const auto& source = information.infoSource();
    const auto md5 = source ? source->fileMD5() : std::nullopt;
    const auto modified = source ? source->fileModificationDate() : std::nullopt;
    const auto synchronized = source ? source->synchronized() : std::nullopt;
    // Also catches a missing source, since both dates are then empty; the statement below can use
    // source without another test. A missing checksum does not stop the update.
    if (!modified || !synchronized) {
        logLine(STVLogLevelError,
                "An update of file record in DB has occured without sufficient information about "
                "attributes, which should be updated. Update has been skipped.");
        return;
    }
    // Without a checksum the file changed after the upload began: the row records what was sent
    // and keeps no checksum, so that no later content is ever taken for what the service holds.
    // The change time and inode number are those seen with the size and date (none where not
    // known: the next comparison records them).
    databaseHandler()->executeUpdate(
        "UPDATE file SET md5 = ?, size = ?, modify_date = ?, change_date = ?, inode = ?, "
        "synchronized = ? WHERE file_id = ?",
        {returnNSNullIfNil(md5), static_cast<long long>(source->fileSize()),
         DBFormat::dbFormat(*modified), changeDateOrNull(source->fileChangeDate()),
         inodeOrNull(source->fileInode()), DBFormat::dbFormat(*synchronized),
         information.fileId()});
}

void STVDBFileTableHandler::updateMD5(const std::string& md5, const std::string& fileID) {
    // An empty checksum is ignored and does not clear the stored one; forgetContents does that.
    if (md5.empty() || fileID.empty()) return;
    databaseHandler()->executeUpdate("UPDATE file SET md5 = ? WHERE file_id = ?", {md5, fileID});
}

void STVDBFileTableHandler::forgetUploads(const Files& files) {
    // Clearing the upload date makes the files count as remaining again. The text ends with an
    // open bracket because forEachBatchOfIDs adds the placeholders and closes it.
    updateInBatches(files, "UPDATE file SET md5 = NULL, synchronized = NULL WHERE file_id IN (");
}

void STVDBFileTableHandler::forgetContents(const Files& files) {
    // The upload date stays, so the files still count as completed; just the knowledge of what was
    // sent is dropped.
    updateInBatches(files, "UPDATE file SET md5 = NULL WHERE file_id IN (");
}

void STVDBFileTableHandler::updateInBatches(const Files& files, const std::string& update) {
    std::vector<std::string> ids;
    for (const auto& file : files) {
        if (file && file->file_id()) ids.push_back(*file->file_id());
    }
    if (ids.empty()) return;
    auto& database = *databaseHandler();
    // One transaction around all batches, so that a long list is not left half changed when the
    // commit fails.
    STVDatabaseTransaction transaction(database);
    if (!transaction.began()) return;
    forEachBatchOfIDs(ids, update,
                      [&](const std::string& sql, const std::vector<SQLiteValue>& values) {
                          database.executeUpdate(sql, values);
                      });
    transaction.commit();
}

void STVDBFileTableHandler::updateSize(uint64_t size, const std::string& fileID) {
    if (fileID.empty()) return;
    databaseHandler()->executeUpdate("UPDATE file SET size = ? WHERE file_id = ?",
                                     {static_cast<long long>(size), fileID});
}

// Removal and deletion.

void STVDBFileTableHandler::removeFiles(const Files& files) {
    if (files.empty()) return;
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return;
    for (const auto& file : files) {
        if (file) removeFileWithID(file->file_id().value_or(""));
    }
    transaction.commit();
}

void STVDBFileTableHandler::removeFileWithID(const std::string& fileID) {
    if (fileID.empty()) return;
    // The remembered folder could be the very row that is deleted here, so it is dropped before
    // anything else happens.
    knownFolder_.reset();
    // The journal rows of the file, and of the files directly in it, go with them (the table's
    // trigger): the notices hear of each of those files.
    std::vector<std::string> removed;
    // The ids are gathered before the delete, while the children can still be found by their
    // parent id. Without a receiver the list stays empty, and the test after the delete then ends
    // the call.
    if (notices_) {
        removed.push_back(fileID);
        // By the folder's rows alone (the unary plus; see the table's trigger).
        if (auto children = databaseHandler()->executeQuery(
                "SELECT file_id FROM file WHERE parent_id = ? AND +is_folder = 0", {fileID})) {
            while (children->next()) {
                if (auto id = children->stringForColumnIndex(0)) removed.push_back(std::move(*id));
            }
            children->close();
        }
    }
    if (!databaseHandler()->executeUpdate("DELETE FROM file WHERE file_id = ?", {fileID}) ||
        removed.empty())
        return;
    // The notices wait for the commit, so nobody hears of a removal that is rolled back. The
    // function carries its own list and receiver and does not touch this handler when it runs
    // later.
    databaseHandler()->afterCommit([notices = notices_, removed = std::move(removed)] {
        for (const auto& id : removed) notices->fileRemoved(id);
    });
}

void STVDBFileTableHandler::replaceDeletedFile(const std::string& oldID, const std::string& newID) {
    if (oldID.empty() || newID.empty()) return;
    auto& database = *databaseHandler();
    STVDatabaseTransaction transaction(database);
    if (!transaction.began()) return;
    // The new row takes over the checksum if it has none and was not uploaded yet. It takes the
    // upload date just when size and modify date agree: a changed size leaves the CASE without a
    // result, so the date stays NULL and the file still has to be handled.
    database.executeUpdate(
        "UPDATE file SET md5 = old.md5, synchronized = CASE WHEN file.size = old.size AND "
        "file.modify_date = old.modify_date THEN old.synchronized END FROM (SELECT md5, size, "
        "modify_date, synchronized FROM file WHERE file_id = ?) AS old WHERE file.file_id = ? "
        "AND ifnull(file.md5, '') = '' AND file.synchronized IS NULL",
        {oldID, newID});
    // Must come after the update, which reads the checksum and dates from the old row.
    removeFileWithID(oldID);
    transaction.commit();
}

void STVDBFileTableHandler::markFileAsDeleted(const STVDrivenFile& file) {
    knownFolder_.reset();
    // The row itself stays, with its checksum and parent, so replaceDeletedFile can still hand
    // these on. Without a name it no longer holds its place in the folder, and a new file of the
    // same name can be inserted.
    databaseHandler()->executeUpdate(
        "UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id = ?",
        {returnNSNullIfNil(file.file_id())});
}

void STVDBFileTableHandler::markFilesAsDeleted(const Files& files) {
    knownFolder_.reset();
    updateInBatches(files,
                    "UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id IN (");
}

void STVDBFileTableHandler::forEachBatchOfIDs(
    const std::vector<std::string>& ids, const std::string& sqlBeforeList,
    const std::function<void(const std::string& sql, const std::vector<SQLiteValue>& values)>&
        run) {
    // Cuts the ids into runs of at most 500: 1200 ids give statements with 500, 500 and 200
    // values. No ids give no statement. The SQL passed in must end with the open bracket of its
    // list.
    for (size_t first = 0; first < ids.size(); first += kIDsPerStatement) {
        const size_t count = std::min(kIDsPerStatement, ids.size() - first);
        std::string sql = sqlBeforeList;
        std::vector<SQLiteValue> values;
        values.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            sql += i == 0 ? "?" : ",?";
            values.emplace_back(ids[first + i]);
        }
        run(sql + ")", values);
    }
}

// Moves.

bool STVDBFileTableHandler::isInsideFolder(const std::string& fileID, const std::string& folderID) {
    // Climbs from the item to the root and compares every id on the way, beginning with its own,
    // so a folder counts as inside itself. The visited ids end the climb if the stored parents
    // form a ring.
    std::set<std::string> visited;
    std::optional<std::string> current = fileID;
    while (current && visited.insert(*current).second) {
        if (*current == folderID) return true;
        current = DatabaseQueries::firstText(
            *databaseHandler(), "SELECT parent_id FROM file WHERE file_id = ?", {*current});
    }
    return false;
}

void STVDBFileTableHandler::moveFile(const STVFileMovingInformation& information) {
    const auto& moved = information.drivenFile();
    if (!moved || !moved->file_id()) return;
    // A moved folder takes everything below it to new paths, so a remembered path may lead to the
    // wrong row from now on.
    knownFolder_.reset();
    // The destination may come from a journal row an older version wrote.
    const auto destinationPath = VolumePath::parseLoosely(information.destinationDBPath());
    const std::string destination =
        destinationPath ? destinationPath->text() : information.destinationDBPath();
    const std::string unexpected =
        "Unexpected situation. It seems that one folder moved into another while the latter is "
        "not in DB. It is okay, but there is an error with regaining all missing folders. Source "
        "path: " +
        moved->filePath().value_or("(null)") + ". Destination: " + destination + ".";
    // Nothing can be moved onto the root: it has no name to give to the moved row and no folder to
    // place it in.
    if (!destinationPath || destinationPath->isRoot()) {
        logLine(STVLogLevelError, unexpected);
        return;
    }
    const std::string name = destinationPath->name();
    // A refused name leaves the row at its old place. The test comes before the destination's
    // folders are created, so none are made for it.
    if (refuseNameThatCannotTravel(name, destination)) return;
    File folder =
        getOrCreateParentWithPath(destinationPath->parent(), moved->device_id().value_or(""));
    if (!folder) {
        logLine(STVLogLevelError, unexpected);
        return;
    }
    // A folder moved below itself would make its own row an ancestor of itself, and every path
    // computed through it endless.
    if (isInsideFolder(folder->file_id().value_or(""), *moved->file_id())) {
        logLine(STVLogLevelError, "A folder can not be moved into itself. Source path: " +
                                      moved->filePath().value_or("(null)") +
                                      ". Destination: " + destination + ".");
        return;
    }
    // One row changes, even for a full folder: the rows below refer to its id, and their paths
    // follow from its new name and parent.
    databaseHandler()->executeUpdate(
        "UPDATE file SET parent_id = ?, name_long = ?, name_short = ? WHERE file_id = ?",
        {returnNSNullIfNil(folder->file_id()), name, name, *moved->file_id()});
}

// Scans.

STVDBFileTableHandler::Files STVDBFileTableHandler::getUnscannedFolders() {
    // A scan older than the interval counts as none. The query compares dates as stored texts, so
    // it relies on the format sorting in order of time.
    const auto expired =
        now() - std::chrono::duration_cast<SQLiteDate::duration>(
                    std::chrono::duration<double>(kFolderScannedStatusExpirationInterval));
    // At most 100 folders come back, in no set order. The caller has to mark them with
    // updateScannedStatusForDrivenFile before asking again, or it may get the same ones.
    return filesForQuery(
        "SELECT * FROM file WHERE is_folder = 1 AND name_short IS NOT NULL AND name_long IS NOT "
        "NULL AND (scanned IS NULL OR scanned < ? OR scanned = 0) LIMIT 100",
        {DBFormat::dbFormat(expired)});
}

void STVDBFileTableHandler::updateScannedStatusForDrivenFile(const STVDrivenFile& file) {
    databaseHandler()->executeUpdate(
        "UPDATE file SET scanned = ? WHERE file_id = ?",
        {DBFormat::dbFormat(now()), returnNSNullIfNil(file.file_id())});
}

void STVDBFileTableHandler::resetScannedStatusForDrivenFile(const STVDrivenFile& file) {
    // A NULL puts the folder back among those getUnscannedFolders delivers, without waiting for
    // the interval to pass.
    databaseHandler()->executeUpdate("UPDATE file SET scanned = NULL WHERE file_id = ?",
                                     {returnNSNullIfNil(file.file_id())});
}

bool STVDBFileTableHandler::resetScannedStatusForAllFiles() {
    return databaseHandler()->executeUpdate("UPDATE file SET scanned = NULL WHERE is_folder = 1");
}

STVDBFileTableHandler::File STVDBFileTableHandler::getLastScannedFolder() {
    // Takes the smallest date, so the answer is the folder whose scan lies furthest back. Folders
    // without a scan date are passed over by min, and the answer is null when none has one.
    return firstFileForQuery(
        "select * from file where scanned = (select min(scanned) from file where is_folder = 1) "
        "and is_folder = 1");
}

// Reconcile.

STVDBFileTableHandler::Files STVDBFileTableHandler::notSynchronizedFilesWithNoEvents() {
    // Finds files waiting for upload for which the journal holds no event, so nothing there would
    // lead to their being handled. Names are not tested, so deleted rows can be among them.
    return filesForQuery(
        "select * from file where synchronized is null and file_id not in (select file_id from "
        "eventjournal) and is_folder = 0");
}

STVDBFileTableHandler::Files STVDBFileTableHandler::notSynchronizedFilesWithNoEventsWithinFolder(
    const STVDrivenFile& folder) {
    // By the folder's rows alone (the unary plus; see the table's trigger).
    return filesForQuery(
        "select * from file where synchronized is null and file_id not in (select file_id from "
        "eventjournal) and +is_folder = 0 and parent_id = ?",
        {returnNSNullIfNil(folder.file_id())});
}

// Counters.

int64_t STVDBFileTableHandler::fileCount() {
    // Counts the files that are not deleted, which is the sum of completedFileCount and
    // remainingFileCount. These counters run as separate statements, so a write in between can
    // make them disagree; fileCounters takes its numbers at one moment.
    return DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT count(*) FROM file WHERE is_folder=0 AND name_long is not null;");
}

int64_t STVDBFileTableHandler::fileSize() {
    return DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT SUM (size) FROM file where is_folder=0 and name_long is not null;");
}

int64_t STVDBFileTableHandler::completedFileCount() {
    return DatabaseQueries::firstInteger(*databaseHandler(),
                                         "SELECT count(*) FROM file WHERE name_long is not null "
                                         "AND is_folder=0 AND synchronized is not null;");
}

int64_t STVDBFileTableHandler::completedFileSize() {
    return DatabaseQueries::firstInteger(*databaseHandler(),
                                         "SELECT SUM (size) FROM file WHERE is_folder=0 AND "
                                         "name_long is not null AND synchronized is not null;");
}

int64_t STVDBFileTableHandler::remainingFileCount() {
    return DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT count(*) FROM file WHERE name_long is not null AND is_folder=0 AND synchronized "
        "is null;");
}

int64_t STVDBFileTableHandler::remainingFileSize() {
    return DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT SUM (size) FROM file WHERE is_folder=0 AND name_long is not null AND synchronized "
        "is null;");
}

int64_t STVDBFileTableHandler::deletedFileCount() {
    return DatabaseQueries::firstInteger(
        *databaseHandler(), "SELECT count(*) FROM file WHERE name_long is null AND is_folder=0");
}

int64_t STVDBFileTableHandler::deletedFileSize() {
    return DatabaseQueries::firstInteger(
        *databaseHandler(), "SELECT SUM (size) FROM file WHERE name_long is null AND is_folder=0");
}

STVDBFileTableHandler::FileCounters STVDBFileTableHandler::fileCounters() {
    // Read from two indexes, never from the table's rows, in one statement (one snapshot): the
    // counting index holds every row's size, kind and upload date, so the files and the
    // unsettled ones among them are read from it alone; the deleted files are the few rows of an
    // index of their own. What is neither unsettled nor deleted is backed up.
    constexpr const char* kSums =
        "count(*) n, SUM(size) s, SUM(synchronized IS NULL) un, "
        "SUM(CASE WHEN synchronized IS NULL THEN size END) us FROM file ";
    // INDEXED BY is binding: SQLite refuses the statement when the named index is missing or
    // cannot be used. Renaming or dropping either index therefore breaks this query, not just its
    // speed.
    static const std::string sql =
        std::string("SELECT a.n, a.s, a.un, a.us, d.n, d.s, d.un, d.us FROM (SELECT ") + kSums +
        "INDEXED BY " + kFileCountingIndexName + " WHERE is_folder=0) a, (SELECT " + kSums +
        "INDEXED BY " + kDeletedFilesIndexName + " WHERE is_folder=0 AND name_long IS NULL) d;";
    // Eight values in the order of the outer SELECT: count, size, unsettled count and unsettled
    // size, first of all files and then of the deleted ones. The indexes below depend on that
    // order.
    const auto v = DatabaseQueries::firstIntegers(*databaseHandler(), sql, 8);
    const int64_t files = v[0], filesSize = v[1], unsettled = v[2], unsettledSize = v[3];
    const int64_t deleted = v[4], deletedSize = v[5];
    const int64_t deletedUnsettled = v[6], deletedUnsettledSize = v[7];
    FileCounters counters;
    // With 10 files, 4 of them unsettled, and 3 deleted, 1 of these unsettled, 4 - 1 = 3 files
    // remain. A deleted file is in both sums and must be taken out here, as nothing of it is left
    // to upload.
    counters.remainingCount = unsettled - deletedUnsettled;
    counters.remainingSize = unsettledSize - deletedUnsettledSize;
    counters.deletedCount = deleted;
    counters.deletedSize = deletedSize;
    // The same numbers give 10 - 4 - (3 - 1) = 4. The bracket holds the deleted files that had
    // been uploaded; the unsettled ones already went with the 4. Remaining 3, deleted 3 and
    // completed 4 add up to the 10 files.
    counters.completedCount = files - unsettled - (deleted - deletedUnsettled);
    counters.completedSize = filesSize - unsettledSize - (deletedSize - deletedUnsettledSize);
    return counters;
}

uint64_t STVDBFileTableHandler::backup_count() {
    // The same rows as completedFileCount, answered as an unsigned number.
    return static_cast<uint64_t>(DatabaseQueries::firstInteger(
        *databaseHandler(),
        "select count(*) from file where synchronized is not null and is_folder=0 AND name_long "
        "is not null;"));
}

uint64_t STVDBFileTableHandler::backup_size() {
    return static_cast<uint64_t>(DatabaseQueries::firstInteger(
        *databaseHandler(),
        "select SUM(size) from file where synchronized is not null and is_folder=0 AND name_long "
        "is not null;"));
}

uint64_t STVDBFileTableHandler::pending_count() {
    // The same rows as remainingFileCount, answered as an unsigned number.
    return static_cast<uint64_t>(DatabaseQueries::firstInteger(
        *databaseHandler(),
        "select count(*) from file where synchronized is null and is_folder=0 AND name_long is "
        "not null;"));
}

uint64_t STVDBFileTableHandler::pending_size() {
    return static_cast<uint64_t>(DatabaseQueries::firstInteger(
        *databaseHandler(),
        "select SUM(size) from file where synchronized is null and is_folder=0 AND name_long is "
        "not null;"));
}

uint64_t STVDBFileTableHandler::error_count() {
    // A file counts from the fourth retry of one of its events on, and counts once however many of
    // its events have reached that. Folders and deleted rows are not excluded here, unlike in the
    // counters above.
    return static_cast<uint64_t>(DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT count(*) FROM file WHERE file_id in (SELECT file_id FROM eventjournal WHERE "
        "retry_count > 3);"));
}

uint64_t STVDBFileTableHandler::error_size() {
    return static_cast<uint64_t>(DatabaseQueries::firstInteger(
        *databaseHandler(),
        "SELECT SUM(size) FROM file WHERE file_id in (SELECT file_id FROM eventjournal WHERE "
        "retry_count > 3);"));
}

uint64_t STVDBFileTableHandler::eventjournal_count() {
    return static_cast<uint64_t>(
        DatabaseQueries::firstInteger(*databaseHandler(), "SELECT COUNT (*) FROM eventjournal;"));
}

bool STVDBFileTableHandler::hasUnscannedFolders() {
    // Looks just for folders without a scan date. getUnscannedFolders also delivers those whose
    // scan has expired, so it can return folders while this answers false.
    return DatabaseQueries::firstInteger(*databaseHandler(),
                                         "SELECT COUNT(*) FROM file WHERE is_folder=1 AND scanned "
                                         "IS NULL AND name_long not null;") != 0;
}

std::optional<SQLiteDate> STVDBFileTableHandler::dateOfLastScannedFile() {
    auto text = DatabaseQueries::firstText(
        *databaseHandler(), "select MAX(scanned) from file where scanned is not null");
    // MAX over no rows is NULL, which arrives as no text and so as no date.
    return text ? DBFormat::dateWithDBFormat(*text) : std::nullopt;
}

int64_t STVDBFileTableHandler::summaryFileSizeWithIDs(const std::vector<std::string>& fileIDs) {
    int64_t sum = 0;
    // An id repeated within one batch of 500 is summed once, but one that falls into two batches
    // is summed twice, so the ids should be distinct.
    forEachBatchOfIDs(fileIDs, "SELECT SUM(size) FROM file WHERE file_id IN (",
                      [&](const std::string& sql, const std::vector<SQLiteValue>& values) {
                          sum += DatabaseQueries::firstInteger(*databaseHandler(), sql, values);
                      });
    return sum;
}
