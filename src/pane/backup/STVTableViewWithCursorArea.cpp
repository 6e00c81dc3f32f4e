#include "pane/backup/STVTableViewWithCursorArea.h"

#include <QMouseEvent>

namespace {

// The drive's picture leaves out the bottom of its cell.
constexpr int kImageAreaBottomCut = 10;

}  // namespace

STVTableViewWithCursorArea::STVTableViewWithCursorArea(QWidget* parent) : QTableView(parent) {
    setMouseTracking(true);
}

void STVTableViewWithCursorArea::reloadData() {
    areas_.clear();
    // The drive's row may have moved or gone; painting it sets its title's place again.
    sDriveTitleRect_ = QRect();
    viewport()->unsetCursor();
    viewport()->update();
}

void STVTableViewWithCursorArea::preparedCell(int column, int row, const QRect& cellFrame,
                                              const QRect& cursorArea) {
    const auto key = std::make_pair(column, row);
    bool driveTitle = sDriveTitleRow_ == row + 1 && sDriveTitleColumn_ == column + 1;
    bool driveImage = sDriveImageRow_ == row + 1 && sDriveImageColumn_ == column + 1;
    if (!cursorArea.isEmpty())
        areas_[key] = cursorArea;
    else if (driveImage)
        areas_[key] = cellFrame.adjusted(0, 0, 0, -kImageAreaBottomCut);
    else if (driveTitle)
        areas_[key] = sDriveTitleRect_;
    else
        areas_.erase(key);
}

bool STVTableViewWithCursorArea::hasHandCursorAt(const QPoint& point) const {
    for (const auto& [key, area] : areas_)
        if (area.contains(point)) return true;
    return false;
}

void STVTableViewWithCursorArea::updateCursor(const QPoint& point) {
    if (hasHandCursorAt(point))
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
}

void STVTableViewWithCursorArea::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    if (!sDriveTitleRect_.isEmpty() && sDriveTitleRect_.contains(point)) {
        // Neither selects the row nor starts a cell's tracking.
        if (openDrive_) openDrive_();
        return;
    }
    if (tracker_ && event->button() == Qt::LeftButton &&
        tracker_->startTracking(indexAt(point), point)) {
        tracking_ = true;
        return;
    }
    QTableView::mousePressEvent(event);
}

void STVTableViewWithCursorArea::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    updateCursor(point);
    if (tracking_) {
        tracker_->continueTracking(point);
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void STVTableViewWithCursorArea::mouseReleaseEvent(QMouseEvent* event) {
    if (tracking_) {
        tracking_ = false;
        tracker_->stopTracking(event->position().toPoint());
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void STVTableViewWithCursorArea::scrollContentsBy(int dx, int dy) {
    areas_.clear();
    // The title moved with the rows (or out of sight): another row's title may lie where it
    // was. The drive's row sets it again when it is painted.
    sDriveTitleRect_ = QRect();
    QTableView::scrollContentsBy(dx, dy);
}
