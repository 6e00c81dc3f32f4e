/*
 * Shows a device's folders as a check-box tree and links it to the stored rules. The view is built
 * on first need: the accessors call view() so that loadView has filled the raw pointers before
 * they are used. A click travels as a notification carrying a path, which is turned back into a
 * node for the delegate. FolderTreeBuilder later reads the clicks from the root node.
 */
#include "pane/backup/FolderSelectorController.h"

#include <QHeaderView>
#include <QTreeView>
#include <algorithm>

#include "connector/IDevice.h"
#include "connector/IDeviceWithBackupInfo.h"
#include "pane/backup/FolderTreeBuilder.h"
#include "pane/backup/FolderTreeDataSource.h"
#include "platform/Value.h"

FolderSelectorController::FolderSelectorController() = default;

FolderSelectorController::~FolderSelectorController() {
    // The handler captures this, so observation ends before the object goes.
    clicks_.stop();
}

std::unique_ptr<QWidget> FolderSelectorController::loadView() {
    auto view = std::make_unique<QTreeView>();
    outlineView_ = view.get();
    outlineDataSource_ = new FolderTreeDataSource(outlineView_);
    auto device = deviceInfo_ ? deviceInfo_->device() : nullptr;
    if (device && device->lastKnownMountPoint())
        outlineDataSource_->setRootFolder(*device->lastKnownMountPoint());
    outlineView_->setModel(outlineDataSource_);
    outlineView_->setHeaderHidden(true);
    outlineView_->setUniformRowHeights(true);
    outlineView_->header()->setStretchLastSection(true);
    outlineView_->header()->setSectionResizeMode(QHeaderView::Stretch);
    outlineView_->setSelectionMode(QAbstractItemView::SingleSelection);
    clicks_.start({FolderTreeNode::kNodeCheckStateChangedNotification}, outlineDataSource_,
                  [this](const platform::Notification& notification) {
                      outlineViewNodeSelectionDidChange(notification);
                  });
    return view;
}

QTreeView* FolderSelectorController::outlineView() {
    view();
    return outlineView_;
}

FolderTreeDataSource* FolderSelectorController::outlineDataSource() {
    view();
    return outlineDataSource_;
}

FolderTreeNode::Ptr FolderSelectorController::rootNode() {
    return outlineDataSource()->rootNode();
}

void FolderSelectorController::setDeviceInfo(std::shared_ptr<const IDeviceWithBackupInfo> device) {
    // The comparison is by pointer: giving the same object again keeps the tree and the selection
    // merged into it.
    if (device == deviceInfo_) return;
    // Stored before outlineDataSource() is called, since that may run loadView, which reads it.
    deviceInfo_ = std::move(device);
    auto record = deviceInfo_ ? deviceInfo_->device() : nullptr;
    outlineDataSource()->setRootFolder(record ? record->lastKnownMountPoint().value_or("")
                                              : std::string());
}

void FolderSelectorController::setFolderTree(const STVFolderTree::Node& tree) {
    outlineDataSource()->setFolderTree(tree);
}

STVFolderTree::Node FolderSelectorController::buildFolderTree() const {
    // Reads the field directly, as the accessor would load the view; before loading, the builder
    // gets a null node.
    return FolderTreeBuilder(outlineDataSource_ ? outlineDataSource_->rootNode() : nullptr).build();
}

void FolderSelectorController::outlineViewNodeSelectionDidChange(
    const platform::Notification& notification) {
    if (!delegate_ || !notification.userInfo) return;
    const std::string* path =
        (*notification.userInfo)[FolderTreeNode::kNodeObjectUserInfoKey].asText();
    // A notification without a text path is dropped.
    if (!path) return;
    if (auto node = outlineDataSource_->nodeForPath(*path))
        delegate_->folderSelectorControllerChangedSelectionForNode(*this, node);
}

bool FolderSelectorController::revealPath(const std::string& path) {
    FolderTreeDataSource* source = outlineDataSource();
    auto node = source->rootNode();
    if (!node) return false;
    QModelIndex index = source->index(0, 0);
    const std::string& root = node->folderPath();
    if (path.compare(0, root.size(), root) != 0) return false;
    // Walks one component at a time: with root /mnt/d, the path /mnt/d/a/b visits /mnt/d/a and
    // then /mnt/d/a/b. A path equal to the root skips the loop and selects the root row.
    std::string walked = root;
    size_t start = root.size();
    while (start < path.size()) {
        outlineView_->expand(index);
        if (path[start] == '/') ++start;
        size_t end = path.find('/', start);
        std::string component = path.substr(start, end - start);
        start = end == std::string::npos ? path.size() : end;
        // Doubled or trailing slashes give empty components, which are passed over.
        if (component.empty()) continue;
        // A root of "/" already ends in a slash; adding another would give "//home", which matches
        // no listed folder.
        walked += (walked.back() == '/' ? "" : "/") + component;
        const auto& listed = node->subfolders();
        auto found = std::find(listed.begin(), listed.end(), walked);
        // Folders opened so far stay open, and the current row is unchanged.
        if (found == listed.end()) return false;
        // The position in subfolders() serves as the row number, so the data source has to list
        // its rows in that order.
        index = source->index(static_cast<int>(found - listed.begin()), 0, index);
        node = node->childrenForPath(walked);
        if (!node || !index.isValid()) return false;
    }
    outlineView_->setCurrentIndex(index);
    outlineView_->scrollTo(index, QAbstractItemView::PositionAtTop);
    return true;
}

void FolderSelectorController::revealRoot() {
    QModelIndex root = outlineDataSource()->index(0, 0);
    if (!root.isValid()) return;
    outlineView_->expand(root);
    outlineView_->setCurrentIndex(root);
}
