/*
 * Answers badge lookups from one volume's database, opened read-only. create() opens it, loads the
 * selected and excluded folder rules and schedules updateCache(), which replaces both lists every
 * two seconds. The lists are immutable and handed out as shared pointers, so lock_ is held only to
 * swap or copy a pointer. A failed refresh stops the schedule before the delegate is told; a
 * failed file query tells the delegate but leaves the schedule running.
 */
#include "badges/SVDBAccessor.h"

#include "badges/ResultRows.h"
#include "common/DBFormat.h"
#include "common/database/SQLiteDatabase.h"
#include "common/database/SQLiteResultSet.h"
#include "common/database/SQLiteStatement.h"
#include "platform/Scheduler.h"

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(2);
// The parent id from which fileWithPath() starts its walk for a path's first component.
constexpr const char* kNilFileID = "00000000-0000-0000-0000-000000000000";

enum class Read { Row, None, Failed };

// Reads the current row of `rows` into `row`.
void fill(SQLiteResultSet& rows, BadgeFileRow& row) {
    auto text = [&rows](const char* column) {
        return rows.stringForColumnIndex(rows.columnIndexForName(column));
    };
    row.file_id = text("file_id").value_or("");
    // Stays optional, because the root's row has a NULL parent.
    row.parent_id = text("parent_id");
    row.is_folder = rows.boolForColumnIndex(rows.columnIndexForName("is_folder"));
    row.name_short = text("name_short").value_or("");
    auto synchronized = text("synchronized");
    row.synchronized = synchronized ? DBFormat::dateWithDBFormat(*synchronized) : std::nullopt;
}

// Every row of a query, or nothing when preparing, running or stepping failed.
std::optional<std::vector<BadgeFileRow>> rowsOf(std::shared_ptr<SQLiteStatement> statement,
                                                const std::vector<SQLiteValue>& values) {
    // A null statement counts as a failure, so callers can pass on what prepareStatement returned
    // without testing it.
    if (!statement || !statement->bindParameters(values)) return std::nullopt;
    auto rows = statement->executeQuery();
    if (!rows) return std::nullopt;
    std::vector<BadgeFileRow> found;
    // Rows gathered before a failed step are dropped with the vector, so a partial list is never
    // returned.
    if (!readEachRow(*rows, [&found](SQLiteResultSet& row) { fill(row, found.emplace_back()); }))
        return std::nullopt;
    return found;
}

}  // namespace

SVDBAccessor::SVDBAccessor(std::string dbPath, std::string mountPoint,
                           std::shared_ptr<platform::Scheduler> scheduler)
    : dbPath_(std::move(dbPath)),
      fsrcAccessor_(std::move(mountPoint)),
      scheduler_(std::move(scheduler)),
      databaseHandler_(std::make_unique<SQLiteDatabase>(dbPath_)) {}

SVDBAccessor::~SVDBAccessor() {
    stop();
}

std::shared_ptr<SVDBAccessor> SVDBAccessor::create(const std::string& dbPath,
                                                   const std::string& mountPoint,
                                                   std::shared_ptr<platform::Scheduler> scheduler,
                                                   std::weak_ptr<ISVDBAccessorDelegate> delegate) {
    std::shared_ptr<SVDBAccessor> accessor(new SVDBAccessor(dbPath, mountPoint, scheduler));
    // Read-only and without creating: a look from the file manager never changes or makes a
    // database.
    if (!accessor->databaseHandler_->open(nullptr, SQLiteDatabase::OpenMode::ReadOnly))
        return nullptr;
    // The first rules are read here, on the caller's (background) thread, so that the first
    // answers already know them.
    if (!accessor->readRules()) return nullptr;
    // Set only after the first read, so a failure inside create() shows as a null result and not
    // as a delegate call. No timer exists yet, so delegateLock_ is not needed.
    accessor->delegate_ = std::move(delegate);
    // The scheduled task holds the accessor weakly and so does not keep it alive.
    std::weak_ptr<SVDBAccessor> weak = accessor;
    auto task = scheduler->every(kRefreshInterval, [weak] {
        if (auto self = weak.lock()) self->updateCache();
    });
    // The task may already be running on another thread, and stop() takes refresh_ under this
    // lock.
    std::lock_guard lock(accessor->lock_);
    accessor->refresh_ = task;
    return accessor;
}

void SVDBAccessor::setDelegate(std::weak_ptr<ISVDBAccessorDelegate> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

bool SVDBAccessor::readRules() {
    auto selected = fsrcAccessor_.notExcludedNodes(*databaseHandler_);
    auto excluded = selected ? fsrcAccessor_.excludedNodes(*databaseHandler_) : std::nullopt;
    if (!selected || !excluded) return false;
    // Both queries run before the lock is taken, so readers don't wait for the database. If either
    // fails, the earlier lists stay. A caller still holding an old pointer keeps its list
    // unchanged.
    std::lock_guard lock(lock_);
    notExcludedNodes_ = std::make_shared<const std::vector<BadgeFolderRule>>(std::move(*selected));
    excludedNodes_ = std::make_shared<const std::vector<BadgeFolderRule>>(std::move(*excluded));
    return true;
}

bool SVDBAccessor::updateCache() {
    if (!shouldRun_) return false;
    if (readRules()) return true;
    stop();
    raiseError();
    return false;
}

void SVDBAccessor::stop() {
    shouldRun_ = false;
    std::shared_ptr<platform::Scheduler::Task> task;
    {
        std::lock_guard lock(lock_);
        // Moved out under the lock and cancelled after it is released; a second stop() finds
        // nothing to cancel.
        task = std::move(refresh_);
    }
    if (task) task->cancel();
}

void SVDBAccessor::raiseError() {
    std::shared_ptr<ISVDBAccessorDelegate> delegate;
    {
        std::lock_guard lock(delegateLock_);
        delegate = delegate_.lock();
    }
    // Called without delegateLock_, so the delegate may call setDelegate() from here. The strong
    // pointer keeps it alive during the call.
    if (delegate) delegate->accessorGoneBad(*this);
}

SVDBAccessor::Rules SVDBAccessor::notExcludedNodes() const {
    std::lock_guard lock(lock_);
    return notExcludedNodes_;
}

SVDBAccessor::Rules SVDBAccessor::excludedNodes() const {
    std::lock_guard lock(lock_);
    return excludedNodes_;
}

// Walks the path down from the root, one query per component. For components "A" and "B" it looks
// up "A" under kNilFileID, then "B" under the file_id found for "A". A path outside the volume, or
// one with no row, gives nothing without raising an error; only a failed query raises one.
std::optional<BadgeFileRow> SVDBAccessor::fileWithPath(const std::string& path) {
    const auto place = volume().fromLocal(path);
    if (!place) return std::nullopt;
    std::optional<std::vector<BadgeFileRow>> rows;
    if (place->isRoot()) {
        rows = rowsOf(
            databaseHandler_->prepareStatement("SELECT * FROM file WHERE parent_id is NULL"), {});
        if (!rows) {
            raiseError();
            return std::nullopt;
        }
    } else {
        auto statement = databaseHandler_->prepareStatement(
            "SELECT * FROM file WHERE parent_id=? AND name_long=?");
        std::string parentID = kNilFileID;
        const auto names = place->components();
        for (size_t i = 0; i < names.size(); ++i) {
            rows = rowsOf(statement, {parentID, names[i]});
            if (!rows) {
                if (statement) statement->close();
                raiseError();
                return std::nullopt;
            }
            if (i + 1 == names.size()) break;
            // One row per name in a folder; more is a broken database, and no row is better
            // than a guess.
            if (rows->size() != 1) {
                rows.reset();
                break;
            }
            parentID = rows->front().file_id;
        }
        if (statement) statement->close();
    }
    if (!rows || rows->empty()) return std::nullopt;
    auto row = std::move(rows->front());
    // The table rows carry no path as read by fill(), so it is set here from the parsed place.
    row.filePath = place->text();
    return row;
}

// A folder without children gives an empty list; nothing is returned only when the query failed.
// filePath is left unset in these rows.
std::optional<std::vector<BadgeFileRow>> SVDBAccessor::filesWithParentID(
    const std::string& fileID) {
    auto statement = databaseHandler_->prepareStatement("SELECT * FROM file WHERE parent_id=?");
    auto rows = rowsOf(statement, {fileID});
    if (statement) statement->close();
    if (!rows) raiseError();
    return rows;
}
