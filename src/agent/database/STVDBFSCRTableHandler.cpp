/*
 * Keeps the folder selection as rows of the table fscr, each a rule that takes in or excludes one
 * folder, named by its path on the volume rather than by its local path. Storing a tree compares
 * it with the rows already there: storeNode matches each folder by path, keeps, changes or inserts
 * its row, and whatever no folder claimed is deleted, in one transaction. The members
 * deletedRecords_ and addedRecords_ carry that comparison between the methods, so a handler can
 * run just one store at a time. The reading methods go through nodesForQuery, and the mount point,
 * read from the database on each call, turns the stored paths back into local ones.
 */
#include "agent/database/STVDBFSCRTableHandler.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "agent/database/DatabaseQueries.h"
#include "agent/database/NoPlace.h"
#include "agent/database/STVDeviceEntry.h"
#include "agent/database/STVFolderTreeFromFSCRNodesBuilder.h"
#include "common/MountPoints.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/VolumePath.h"
#include "platform/XML.h"

namespace {

// Given a null buffer, realpath allocates the result itself, so it is released with free and not
// with delete.
std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// A folder reached through a symbolic link: what it shows is another folder's, which nothing
// watches under this path. Unknown (not there now) counts as not.
bool isReachedThroughLink(const std::string& folder, const std::string& mountPoint,
                          const std::string& dbPath) {
    // Both sides are resolved, so a link within the path of the mount point itself does not make
    // each folder on the volume look linked.
    const auto real = realPath(folder);
    const auto mount = realPath(mountPoint);
    if (!real || !mount) return false;
    // With the mount at /Volumes/Data and the database path /Photos, the folder must resolve to
    // /Volumes/Data/Photos; if it resolves to /Volumes/Data/Pictures, a link was followed. A mount
    // at "/" adds nothing in front, as "//Photos" would never match.
    const std::string expected = dbPath == "/" ? *mount : (*mount == "/" ? "" : *mount) + dbPath;
    return *real != expected;
}

// The parent id of the rule of a tree's top node.
constexpr const char* kTopNodeParentID = "000-000";
// A folder on the way to chosen folders; it is never a rule of its own.
constexpr int32_t kPathNodeType = 2;

constexpr const char* kAddNodeName = "-[STVDBFSCRTableHandler addNode:]";

// The database path of a folder of the tree: only the mount point itself and what lies below it
// on a whole-component boundary belong to the volume.
std::optional<std::string> databasePathOfFolder(const std::optional<std::string>& folderPath,
                                                const std::string& mountPoint) {
    // A node without a folder path and one whose path is not on the volume give the same answer,
    // none.
    const auto path = folderPath ? MountedVolume(mountPoint).fromLocal(*folderPath) : std::nullopt;
    if (!path) return std::nullopt;
    return path->text();
}

}  // namespace

// Fills only the seven fields looked up below; the others, the parent id among them, stay as a new
// node has them, so such a node must not be written back as a whole row. A query that fails gives
// an empty list, just as one that finds no rows.
std::vector<STVFSCRNode> STVDBFSCRTableHandler::nodesForQuery(
    const std::string& sql, const std::vector<SQLiteValue>& arguments) {
    std::vector<STVFSCRNode> nodes;
    auto result = databaseHandler()->executeQuery(sql, arguments);
    if (!result) return nodes;
    // The columns are looked up by name once, not for every row.
    const int id = result->columnIndexForName(kFSCRTableColumnFSCRID);
    const int folder = result->columnIndexForName(kFSCRTableColumnISFolder);
    const int pathFilter = result->columnIndexForName(kFSCRTableColumnPathFilter);
    const int contentType = result->columnIndexForName(kFSCRTableColumnContentType);
    const int order = result->columnIndexForName(kFSCRTableColumnOrder);
    const int exclude = result->columnIndexForName(kFSCRTableColumnExclude);
    const int fc = result->columnIndexForName(kFSCRTableColumnFC);
    while (result->next()) {
        STVFSCRNode& node = nodes.emplace_back();
        node.setFscr_id(result->stringForColumnIndex(id));
        node.setRoot_folder(result->stringForColumnIndex(folder));
        node.setPath_filter(result->stringForColumnIndex(pathFilter));
        node.setContent_type(result->stringForColumnIndex(contentType));
        node.setOrder(result->intForColumnIndex(order));
        node.setExclude(result->boolForColumnIndex(exclude));
        node.setFc(result->stringForColumnIndex(fc));
    }
    result->close();
    return nodes;
}

// The flag is compared as 1 or 0, the form in which addNode and updateNode write it.
std::vector<STVFSCRNode> STVDBFSCRTableHandler::nodesWithExclude(bool excluded) {
    return nodesForQuery("SELECT * FROM fscr WHERE exclude = ?", {excluded ? 1LL : 0LL});
}

// Works by elimination: every stored row starts out as deleted, storeNode takes out those the tree
// still names, and the rest are removed at the end. A rule that merely changes between included
// and excluded keeps its id and appears in neither list of the result.
FSCRUpdateResult STVDBFSCRTableHandler::storeFolderTreeAndReturnResult(
    const STVFolderTree::Node& folderTree) {
    auto& database = *databaseHandler();
    // Readers on other connections see the old selection or the new one, never a mix.
    STVDatabaseTransaction transaction(database);
    if (!transaction.began()) return notStored();
    // Without a mount point no folder of the tree lies on the volume.
    const auto mountPoint = this->mountPoint();
    if (!mountPoint) return notStored();
    const std::string& mount = *mountPoint;
    // Must be read inside the transaction and before the walk, since storeNode looks for existing
    // rules in this list and not in the table.
    deletedRecords_ = nodesForQuery("SELECT * FROM fscr");
    addedRecords_.clear();
    // Database path to rule id, for the folders this walk has already given a rule.
    std::map<std::string, std::optional<std::string>> storedRules;

    // Depth first, children in order, without recursion: the tree comes from another program.
    struct Pending {
        const STVFolderTree* node;
        std::optional<std::string> parentID;
    };
    std::vector<Pending> pending;
    // A null tree leaves nothing to visit, so all stored rules end up deleted.
    if (folderTree) pending.push_back({folderTree.get(), std::string(kTopNodeParentID)});
    while (!pending.empty()) {
        Pending next = pending.back();
        pending.pop_back();
        // Without a rule for this folder the id is empty, yet its children are still visited; they
        // then get no parent id.
        const auto rowID = storeNode(*next.node, next.parentID, mount, storedRules);
        const auto& children = next.node->selectedFolders();
        // Pushed in reverse because the last one pushed is taken first: children A, B, C go on as
        // C, B, A, and A with all below it is done before B.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if (*child) pending.push_back({child->get(), rowID});
        }
    }

    if (!deletedRecords_.empty()) {
        std::string sql = "DELETE FROM fscr WHERE fscr_id IN (";
        std::vector<SQLiteValue> ids;
        for (const auto& node : deletedRecords_) {
            // The mark is added before its id, so the first comes without a comma: three rows give
            // "IN (?,?,?)".
            sql += ids.empty() ? "?" : ",?";
            ids.emplace_back(node.fscr_id().value_or(""));
        }
        database.executeUpdate(sql + ")", ids);
    }
    // Nothing inserted or deleted is reported when nothing was stored.
    if (!transaction.commit()) return notStored();
    FSCRUpdateResult result(addedRecords_, deletedRecords_);
    addedRecords_.clear();
    deletedRecords_.clear();
    return result;
}

// The common way out when storing fails. It drops the half-built lists, so the next store starts
// clean and the caller is told of no change; only the log line shows that the store failed.
FSCRUpdateResult STVDBFSCRTableHandler::notStored() {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "",
                                            "The folder selection is not stored in the database "
                                            "at " +
                                                databaseHandler()->database()->databasePath(),
                                            false);
    addedRecords_.clear();
    deletedRecords_.clear();
    return FSCRUpdateResult({}, {});
}

// Answers the id of the folder's rule, or nothing when it has none. The checks come before the
// search in deletedRecords_, so a folder turned away by one of them leaves its earlier rule in
// that list, and the rule is deleted with the rest.
std::optional<std::string> STVDBFSCRTableHandler::storeNode(
    const STVFolderTree& node, const std::optional<std::string>& parentID,
    const std::string& mountPoint, std::map<std::string, std::optional<std::string>>& storedRules) {
    // A folder with neither mark needs no rule, but the caller still walks its children, which may
    // have marks of their own.
    if (!node.selected() && !node.excluded()) return std::nullopt;
    const auto path = databasePathOfFolder(node.folderPath(), mountPoint);
    if (!path) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "Folder does not lie on the volume at " + mountPoint +
                " and is not stored: " + XML::printableText(node.folderPath().value_or("(null)")),
            false);
        return std::nullopt;
    }
    // The rule's folder is sent to the service as text.
    if (!XML::isValidXMLText(*path)) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "Folder name is not valid UTF-8 text and is not stored: " + XML::printableText(*path),
            false);
        return std::nullopt;
    }
    // Only folders to be backed up are tested; an exclusion is stored even when it is reached
    // through a link. The folder path can be read without a check here, because without one there
    // would be no database path.
    if (node.selected() && !node.excluded() &&
        isReachedThroughLink(*node.folderPath(), mountPoint, *path)) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "Folder is a symbolic link and is not backed up; select the folder it points to: " +
                XML::printableText(*node.folderPath()),
            false);
        return std::nullopt;
    }
    // A folder named twice in one tree keeps the rule it got first.
    if (auto stored = storedRules.find(*path); stored != storedRules.end()) return stored->second;
    // Should several rows name this path, the first is kept and the others stay in the list to be
    // deleted.
    auto kept = std::find_if(deletedRecords_.begin(), deletedRecords_.end(),
                             [&](const STVFSCRNode& row) { return row.root_folder() == *path; });
    if (kept != deletedRecords_.end()) {
        // Copied first, since the erase below makes the iterator invalid.
        STVFSCRNode row = *kept;
        deletedRecords_.erase(kept);
        // Excluded wins when a node is marked both selected and excluded, here as for a new row.
        if (row.exclude() != node.excluded()) {
            row.setExclude(node.excluded());
            updateNode(row);
        }
        storedRules[*path] = row.fscr_id();
        return row.fscr_id();
    }
    // Tested only after the search for an existing row, so a folder of this type keeps a rule the
    // table already has but never gets a new one.
    if (node.type() == kPathNodeType) return std::nullopt;

    STVFSCRNode row;
    row.setFscr_id(STVFileTools::getUUID());
    row.setPath_filter("");
    row.setContent_type("");
    row.setFc("");
    row.setExclude(node.excluded());
    // The parent id travels only in the reported result; the insert in addNode has no column for
    // it.
    row.setParent_id(parentID);
    // A row that could not be inserted is neither reported as added nor remembered, so the same
    // folder met again in this tree is tried anew.
    if (!addNode(row, *path)) return std::nullopt;
    addedRecords_.push_back(row);
    storedRules[*path] = row.fscr_id();
    return row.fscr_id();
}

// Sets the node's root_folder to the parsed form of the path, so the caller's copy, reported later
// as added, names the folder just as the table does. A path that cannot be parsed is refused
// before the database is touched.
bool STVDBFSCRTableHandler::addNode(STVFSCRNode& node, const std::string& path) {
    const auto folder = VolumePath::parseLoosely(path);
    if (!folder) return false;
    node.setRoot_folder(folder->text());
    auto log = [](const std::string& error) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "", std::string("[") + kAddNodeName + "] query error: " + error,
            true);
    };
    // The values are bound by position, so the thirteen below must stay in the order of these
    // columns. The brackets are needed because ORDER is a keyword of SQL.
    auto statement = databaseHandler()->prepareStatement(
        "INSERT INTO fscr (fscr_id, is_fcr, is_system, root_folder, path_filter, content_type, "
        "min_size, max_size, hidden, system, [order], exclude, fc) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!statement) {
        log("statemnet can't be prepared");
        return false;
    }
    auto flag = [](bool value) -> SQLiteValue { return value ? 1LL : 0LL; };
    SQLiteError error;
    // The statement runs only if all values were bound.
    const bool stored =
        statement->bindParameters(
            {returnNSNullIfNil(node.fscr_id()), flag(node.is_fcr()), flag(node.is_system()),
             returnNSNullIfNil(node.root_folder()), returnNSNullIfNil(node.path_filter()),
             returnNSNullIfNil(node.content_type()), static_cast<long long>(node.min_size()),
             static_cast<long long>(node.max_size()), flag(node.hidden()), flag(node.system()),
             static_cast<long long>(node.order()), flag(node.exclude()),
             returnNSNullIfNil(node.fc())}) &&
        statement->executeUpdateAndReturnError(&error);
    if (!stored) log(error.message);
    statement->close();
    return stored;
}

// Writes the exclude flag alone; other fields changed in the node do not reach the table.
void STVDBFSCRTableHandler::updateNode(const STVFSCRNode& node) {
    databaseHandler()->executeUpdate(
        "UPDATE fscr SET exclude = ? WHERE fscr_id = ?",
        {node.exclude() ? 1LL : 0LL, returnNSNullIfNil(node.fscr_id())});
}

void STVDBFSCRTableHandler::clearFolderTree() {
    databaseHandler()->executeUpdate("DELETE FROM fscr");
}

// A null tree means that the mount point is not known, not that no folder is selected.
STVFolderTree::Node STVDBFSCRTableHandler::folderTreeFromDB() {
    const auto mount = mountPoint();
    if (!mount) return nullptr;
    return STVFolderTreeFromFSCRNodesBuilder().folderTreeForFSCRNodes(
        nodesForQuery("SELECT * FROM fscr"), *mount);
}

std::vector<STVFSCRNode> STVDBFSCRTableHandler::notExcludedNodes() {
    return nodesWithExclude(false);
}

std::vector<STVFSCRNode> STVDBFSCRTableHandler::excludedNodes() {
    return nodesWithExclude(true);
}

// With a mount point the answer holds local paths, without one the paths as stored. Rules that
// name no folder, or whose path cannot be joined to the mount point, are left out, so there may be
// fewer paths than rules.
std::vector<std::string> STVDBFSCRTableHandler::pathsOfNodesWithMountPointOrNil(
    const std::optional<std::string>& mountPoint, bool excluded) {
    std::vector<std::string> paths;
    for (const auto& node : nodesWithExclude(excluded)) {
        if (!node.root_folder()) {
            no_place::note("folder rule " + node.fscr_id().value_or("without an id") +
                           ", which names no folder");
            continue;
        }
        const std::string& path = *node.root_folder();
        if (!mountPoint) {
            paths.push_back(path);
        } else if (auto local = MountPoints::stringByAddingMountPoint(path, *mountPoint)) {
            paths.push_back(std::move(*local));
        }
    }
    return paths;
}

// Stops here when the mount point is unknown: passing none on would return database paths, which a
// caller would take for local ones.
std::vector<std::string> STVDBFSCRTableHandler::selectedNodesPathsWithMountPoint() {
    const auto mount = mountPoint();
    if (!mount) return {};
    return pathsOfNodesWithMountPointOrNil(*mount, false);
}

// The path is parsed the same way as in addNode, so that it is compared in the form in which rules
// are stored.
std::optional<STVFSCRNode> STVDBFSCRTableHandler::nodeWithPath(const std::string& path) {
    const auto folder = VolumePath::parseLoosely(path);
    if (!folder) return std::nullopt;
    auto nodes =
        nodesForQuery("SELECT * FROM fscr WHERE root_folder = ? LIMIT 1", {folder->text()});
    if (nodes.empty()) return std::nullopt;
    return nodes.front();
}

// Compares the path exactly as given, unlike nodeWithPath, so it must already be in the stored
// form.
bool STVDBFSCRTableHandler::isExistentNodeWithPath(const std::string& path) {
    return DatabaseQueries::yieldsRow(*databaseHandler(),
                                      "SELECT 1 FROM fscr WHERE root_folder = ?", {path});
}

bool STVDBFSCRTableHandler::notExcludedNodeExistsInsideFolderWithPath(const std::string& path) {
    // Compared here rather than with LIKE, which ignores case and reads "_" and "%" in names as
    // wildcards, and which would count /Photos2012 as lying inside /Photos.
    for (const auto& node : notExcludedNodes()) {
        // Stops at the first match; a rule without a folder never counts.
        if (node.root_folder() && STVFileTools::filePath(*node.root_folder(), path)) return true;
    }
    return false;
}

void STVDBFSCRTableHandler::moveSelectedFolderFromDBPath(const std::string& oldPath,
                                                         const std::string& newPath) {
    // Every rule at or below the folder goes with it: an exclusion left behind would let what
    // it excludes in under the new path. Compared by bytes, not by pattern.
    const std::string below = oldPath == "/" ? oldPath : oldPath + "/";
    // The tail is cut by bytes because size() counts bytes, while substr on text counts
    // characters, and the two differ for names such as "Bücher". Moving /Photos (7 bytes) to
    // /Archive/Pics cuts /Photos/2012 from byte 8, which gives /Archive/Pics/2012; the row /Photos
    // itself has no tail and becomes the new path. /Photos2012 stays, as its first 8 bytes are not
    // "/Photos/".
    databaseHandler()->executeUpdate(
        "UPDATE fscr SET root_folder = ? || CAST(substr(CAST(root_folder AS BLOB), ?) AS TEXT) "
        "WHERE root_folder = ? OR substr(CAST(root_folder AS BLOB), 1, ?) = CAST(? AS BLOB)",
        {newPath, static_cast<long long>(oldPath.size() + 1), oldPath,
         static_cast<long long>(below.size()), below});
}

// The stored text passes through the device entry, so a value from which no volume can be made
// counts as no mount point. Callers then store nothing and answer with a null tree or an empty
// list.
std::optional<std::string> STVDBFSCRTableHandler::mountPoint() {
    STVDeviceEntry device;
    device.setMountPoint(
        DatabaseQueries::firstText(*databaseHandler(), "SELECT mount_point from device;"));
    const auto volume = device.volume();
    if (!volume) return std::nullopt;
    return volume->mountPoint();
}
