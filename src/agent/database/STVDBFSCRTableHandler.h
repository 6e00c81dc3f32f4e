#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/FSCRUpdateResult.h"
#include "agent/database/STVDBTableHandler.h"
#include "agent/database/STVFSCRNode.h"
#include "connector/STVFolderTree.h"

// The table "fscr": the device's folder selection, one rule per folder the user selected or
// excluded, each by its database path.
class STVDBFSCRTableHandler : public STVDBTableHandler {
  public:
    using STVDBTableHandler::STVDBTableHandler;

    // Keeps the rules of folders the tree still chooses, inserts the new ones and deletes the
    // rest, all at once. Folders of the tree that do not lie on the volume are left out with a
    // warning: a tree arrives from another program. When the store fails as a whole, nothing
    // changes and the result holds no rules.
    FSCRUpdateResult storeFolderTreeAndReturnResult(const STVFolderTree::Node& folderTree);
    void clearFolderTree();
    // The stored selection as a tree with file-system paths.
    STVFolderTree::Node folderTreeFromDB();

    std::vector<STVFSCRNode> notExcludedNodes();
    std::vector<STVFSCRNode> excludedNodes();
    // Database paths, or file-system paths on the given mount point.
    std::vector<std::string> pathsOfNodesWithMountPointOrNil(
        const std::optional<std::string>& mountPoint, bool excluded);
    std::vector<std::string> selectedNodesPathsWithMountPoint();
    std::optional<STVFSCRNode> nodeWithPath(const std::string& path);
    bool isExistentNodeWithPath(const std::string& path);
    // Whether a selected folder is the folder itself or lies below it; names compare exactly.
    bool notExcludedNodeExistsInsideFolderWithPath(const std::string& path);
    // Moves the rules of that folder and of everything below it.
    void moveSelectedFolderFromDBPath(const std::string& oldPath, const std::string& newPath);
    // Where the volume was last seen; nothing before the device is known, or when its row has
    // no mount point (then no tree is stored or read: its folders have no place).
    std::optional<std::string> mountPoint();

  private:
    std::vector<STVFSCRNode> nodesForQuery(const std::string& sql,
                                           const std::vector<SQLiteValue>& arguments = {});
    std::vector<STVFSCRNode> nodesWithExclude(bool excluded);
    // Stores the rule of one node when it needs one; answers the id of its rule, if any.
    // storedRules: the rule id of every folder this store has kept or added so far.
    std::optional<std::string> storeNode(
        const STVFolderTree& node, const std::optional<std::string>& parentID,
        const std::string& mountPoint,
        std::map<std::string, std::optional<std::string>>& storedRules);
    bool addNode(STVFSCRNode& node, const std::string& path);
    // Logs that a store failed as a whole and answers that it changed nothing.
    FSCRUpdateResult notStored();
    void updateNode(const STVFSCRNode& node);

    std::vector<STVFSCRNode> deletedRecords_;
    std::vector<STVFSCRNode> addedRecords_;
};
