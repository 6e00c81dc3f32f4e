/*
 * Serves a volume's folder tree to a Qt tree view as a one-column item model whose rows come from
 * each node's folder listing. An index carries a raw pointer to a FolderTreeNode, so the shared
 * pointers from rootNode_ downwards must keep that node alive while the view holds the index.
 * Nodes the stored selection did not need are made when index() first asks for their row.
 * setRootFolder() has to run before setFolderTree(), which lays the stored selection over that
 * root. A click goes through setData() into toggle(), then to the view as dataChanged() and to
 * listeners as a notification.
 */
#include "pane/backup/FolderTreeDataSource.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QTreeView>
#include <algorithm>

#include "common/LocalPlace.h"
#include "pane/backup/FolderTreeBuilder.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace {

// The name a folder shows under: its last name, "/" for the file system's root.
std::string shownName(const VolumePath& folder) {
    return folder.isRoot() ? folder.text() : folder.name();
}

QIcon folderIcon(bool readable) {
    // Both icons are built once, on the first call, and shared by later ones; the QApplication
    // must exist by then. The crossed icon is painted over the plain one's pixmap, so it has to be
    // declared second.
    static const QIcon plain = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    static const QIcon crossed = [] {
        QPixmap pixmap = plain.pixmap(16, 16);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(200, 0, 0), 2));
        painter.drawLine(4, 4, 12, 12);
        painter.drawLine(12, 4, 4, 12);
        return QIcon(pixmap);
    }();
    return readable ? plain : crossed;
}

Qt::CheckState checkState(FolderTreeNode::State state) {
    switch (state) {
        case FolderTreeNode::State::kChecked:
            return Qt::Checked;
        case FolderTreeNode::State::kMixed:
            return Qt::PartiallyChecked;
        default:
            return Qt::Unchecked;
    }
}

}  // namespace

FolderTreeDataSource::FolderTreeDataSource(QTreeView* treeView)
    : QAbstractItemModel(treeView), treeView_(treeView) {}

void FolderTreeDataSource::setRootFolder(const std::string& path) {
    // Indexes hold raw node pointers and replacing rootNode_ can free the old nodes, so the swap
    // has to sit inside a model reset, which makes the view drop its indexes. An empty or missing
    // path leaves no root and so no rows.
    beginResetModel();
    rootFolder_ = path;
    rootNode_ = path.empty() ? nullptr : FolderTreeNode::create(path);
    endResetModel();
}

void FolderTreeDataSource::setFolderTree(const STVFolderTree::Node& tree) {
    folderTreeMap_ = tree;
    if (!tree || !rootNode_) return;
    // The merge can replace nodes the view already points to, so it needs the reset as well.
    beginResetModel();
    FolderTreeBuilder::mergeFolderInfo(tree, rootNode_);
    endResetModel();
}

FolderTreeNode* FolderTreeDataSource::nodeForIndex(const QModelIndex& index) const {
    return index.isValid() ? static_cast<FolderTreeNode*>(index.internalPointer()) : nullptr;
}

bool FolderTreeDataSource::isExpandable(const FolderTreeNode& node) {
    return node.isDirectoryNode() && node.isReadable() && !node.subfolders().empty();
}

FolderTreeNode::Ptr FolderTreeDataSource::childForRow(FolderTreeNode& node, int row) const {
    if (row < 0 || row >= static_cast<int>(node.subfolders().size())) return nullptr;
    if (auto made = node.childAtIndex(row)) return made;
    const std::string& path = node.subfolders()[row];
    auto child = FolderTreeNode::create(path);
    // A folder that has gone since its parent was listed shows as one that cannot be read.
    if (!child) {
        auto folder = localPlace(path);
        if (!folder) return nullptr;
        child = std::make_shared<FolderTreeNode>(*folder, false, false, std::vector<std::string>{});
    }
    // Only the state is stored: no selection or exclusion is recorded and the parent is not
    // recomputed, since opening a folder is no click. A mixed parent gives an unchecked child.
    child->setState(node.state() == FolderTreeNode::State::kChecked
                        ? FolderTreeNode::State::kChecked
                        : FolderTreeNode::State::kUnchecked);
    // The parent's map becomes the owner here. Without it the node would die with the last shared
    // pointer and the index made from it would dangle.
    node.addChild(child);
    return child;
}

QModelIndex FolderTreeDataSource::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0) return {};
    if (!parent.isValid())
        return row == 0 && rootNode_ ? createIndex(0, 0, rootNode_.get()) : QModelIndex();
    FolderTreeNode* node = nodeForIndex(parent);
    if (!node || !isExpandable(*node)) return {};
    auto child = childForRow(*node, row);
    return child ? createIndex(row, 0, child.get()) : QModelIndex();
}

QModelIndex FolderTreeDataSource::indexForNode(const FolderTreeNode* node) const {
    if (!node) return {};
    auto parent = node->parentNode();
    if (!parent)
        return node == rootNode_.get() ? createIndex(0, 0, rootNode_.get()) : QModelIndex();
    const auto& listed = parent->subfolders();
    // The row is the place in the listing, not among the made children: with /a, /b and /c listed
    // and only /c made, /c is row 2.
    auto found = std::find(listed.begin(), listed.end(), node->folderPath());
    if (found == listed.end()) return {};
    return createIndex(static_cast<int>(found - listed.begin()), 0,
                       const_cast<FolderTreeNode*>(node));
}

QModelIndex FolderTreeDataSource::parent(const QModelIndex& child) const {
    FolderTreeNode* node = nodeForIndex(child);
    if (!node) return {};
    auto parent = node->parentNode();
    return parent ? indexForNode(parent.get()) : QModelIndex();
}

int FolderTreeDataSource::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    if (!parent.isValid()) return rootNode_ ? 1 : 0;
    FolderTreeNode* node = nodeForIndex(parent);
    // Rows are counted from the listing, so a closed folder reports its subfolders without a node
    // being made for any of them.
    return node && isExpandable(*node) ? static_cast<int>(node->subfolders().size()) : 0;
}

int FolderTreeDataSource::columnCount(const QModelIndex&) const {
    return 1;
}

bool FolderTreeDataSource::hasChildren(const QModelIndex& parent) const {
    return rowCount(parent) > 0;
}

QVariant FolderTreeDataSource::data(const QModelIndex& index, int role) const {
    FolderTreeNode* node = nodeForIndex(index);
    if (!node) return {};
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(shownName(node->folder()));
        case Qt::CheckStateRole:
            return checkState(node->state());
        case Qt::DecorationRole:
            return folderIcon(node->isReadable());
        case Qt::ToolTipRole: {
            std::string tip = toolTip(index, *node);
            return tip.empty() ? QVariant() : QVariant(QString::fromStdString(tip));
        }
        case Qt::SizeHintRole:
            return QSize(0, kRowHeight);
        default:
            return {};
    }
}

std::string FolderTreeDataSource::toolTip(const QModelIndex& index,
                                          const FolderTreeNode& node) const {
    const std::string name = shownName(node.folder());
    bool cutOff = false;
    if (treeView_) {
        // The name's room: the row's visible part, less the box and the icon before it.
        QRect row = treeView_->visualRect(index);
        // With a row from 40 to 239 in a viewport 200 wide, the room is 200 - 40 - 44 = 116
        // pixels, so a name 117 wide counts as cut off.
        int room = std::min(row.right(), treeView_->viewport()->width()) - row.left() - 2 * 22;
        cutOff =
            QFontMetrics(treeView_->font()).horizontalAdvance(QString::fromStdString(name)) > room;
    }
    if (node.isReadable()) return cutOff ? name : "";
    return cutOff ? std::string(kNoPrivilegesText) + "\n" + name : kNoPrivilegesText;
}

bool FolderTreeDataSource::setData(const QModelIndex& index, const QVariant&, int role) {
    FolderTreeNode* node = nodeForIndex(index);
    if (!node || role != Qt::CheckStateRole) return false;
    // The rule decides from the state the box shows, whatever the view asked for.
    node->toggle(node->state());
    statesChanged();
    auto userInfo = std::make_shared<platform::Value>(platform::Value::Dictionary{
        {FolderTreeNode::kNodeObjectUserInfoKey, platform::Value(node->folderPath())}});
    platform::NotificationCenter::defaultCenter().post(
        FolderTreeNode::kNodeCheckStateChangedNotification, this, userInfo);
    return true;
}

Qt::ItemFlags FolderTreeDataSource::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

FolderTreeNode::Ptr FolderTreeDataSource::nodeForPath(const std::string& path) const {
    if (!rootNode_) return nullptr;
    if (path == rootNode_->folderPath()) return rootNode_;
    const auto place = localPlace(path);
    if (!place) return nullptr;
    auto node = rootNode_;
    // Each round steps into the child that holds the place. Below a root of "/", /home/a/b leads
    // into /home, then /home/a, and is answered there; when no made child holds the place, next
    // stays empty and the loop ends with nothing.
    while (node) {
        FolderTreeNode::Ptr next;
        for (const auto& [childPath, child] : node->children()) {
            if (!place->isInside(child->folder())) continue;
            if (child->folder() == *place) return child;
            next = child;
        }
        node = next;
    }
    return nullptr;
}

void FolderTreeDataSource::statesChanged() {
    emitChangedBelow(QModelIndex());
}

void FolderTreeDataSource::emitChangedBelow(const QModelIndex& parent) {
    FolderTreeNode* node = nodeForIndex(parent);
    if (parent.isValid() && !node) return;
    int rows = rowCount(parent);
    if (rows == 0) return;
    // One signal covers one group of siblings, as dataChanged() needs both ends under the same
    // parent. Starting from the invalid index makes the volume's root row the first group.
    emit dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), {Qt::CheckStateRole});
    // Only opened folders show rows below them.
    for (int row = 0; row < rows; ++row) {
        QModelIndex child = index(row, 0, parent);
        // A closed folder is passed over because its rows read their states through data() once it
        // opens.
        if (treeView_ && treeView_->isExpanded(child)) emitChangedBelow(child);
    }
}
