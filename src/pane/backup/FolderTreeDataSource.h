#pragma once

#include <QAbstractItemModel>
#include <QPointer>
#include <string>

#include "connector/STVFolderTree.h"
#include "pane/backup/FolderTreeNode.h"

class QTreeView;

// The folder tree of one volume as the volume settings show it: one row per folder with a
// three-state check box, the folder's icon and its name. Nodes are made as folders are opened.
// A click on a box applies the node's toggle rule to the state the box shows (the box never
// advances by itself), updates the rows whose state followed, and posts
// kNodeCheckStateChangedNotification (object: this data source, user info: the node's path
// under kNodeObjectUserInfoKey) once the states are updated. A listed folder that has gone
// shows as one that cannot be read. Main thread only.
class FolderTreeDataSource : public QAbstractItemModel {
  public:
    static constexpr int kRowHeight = 25;
    static constexpr const char* kNoPrivilegesText =
        "You do not have sufficient privileges to backup this folder";

    explicit FolderTreeDataSource(QTreeView* treeView);

    // The volume's root folder; no root node when it does not exist.
    void setRootFolder(const std::string& path);
    const std::string& rootFolder() const { return rootFolder_; }
    // Lays the stored selection over the root node made before; nothing without one.
    void setFolderTree(const STVFolderTree::Node& tree);
    const FolderTreeNode::Ptr& rootNode() const { return rootNode_; }

    FolderTreeNode* nodeForIndex(const QModelIndex& index) const;
    QModelIndex indexForNode(const FolderTreeNode* node) const;
    // The made node of that path below the root; nothing when not made.
    FolderTreeNode::Ptr nodeForPath(const std::string& path) const;
    // Every shown box takes its node's state again.
    void statesChanged();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    static bool isExpandable(const FolderTreeNode& node);
    FolderTreeNode::Ptr childForRow(FolderTreeNode& node, int row) const;
    std::string toolTip(const QModelIndex& index, const FolderTreeNode& node) const;
    void emitChangedBelow(const QModelIndex& parent);

    std::string rootFolder_;
    QPointer<QTreeView> treeView_;
    FolderTreeNode::Ptr rootNode_;
    STVFolderTree::Node folderTreeMap_;
};
