#pragma once

#include <QTableView>
#include <functional>
#include <map>
#include <utility>

// Tracks one press on a cell's own buttons; the device table's cell painter implements it.
class STVCellPressTracker {
  public:
    virtual ~STVCellPressTracker() = default;
    // False when the press at the point (viewport coordinates) is not the cell's: the table
    // then handles it as usual.
    virtual bool startTracking(const QModelIndex& index, const QPoint& point) = 0;
    virtual void continueTracking(const QPoint& point) = 0;
    virtual void stopTracking(const QPoint& point) = 0;
};

// The device table: shows the pointing hand over the areas its cells name and over the virtual
// drive's row, opens the drive on a press on the drive's title, and lets its cells track presses
// on their buttons. Rows and columns of the drive's cells count from 1: 0 means not set.
// Areas, the drive's title among them, are in viewport coordinates; a reload or a scroll forgets
// them until the cells are painted again. Main thread only.
class STVTableViewWithCursorArea : public QTableView {
  public:
    explicit STVTableViewWithCursorArea(QWidget* parent = nullptr);

    void setPressTracker(STVCellPressTracker* tracker) { tracker_ = tracker; }
    void setOpenDriveAction(std::function<void()> open) { openDrive_ = std::move(open); }

    // Forgets the hand areas; the model's own reset reloads the rows.
    void reloadData();
    // Called as each cell is painted, with the cell's own hand area (empty for none).
    void preparedCell(int column, int row, const QRect& cellFrame, const QRect& cursorArea);
    bool hasHandCursorAt(const QPoint& point) const;
    size_t cursorAreaCount() const { return areas_.size(); }

    QRect sDriveTitleRect() const { return sDriveTitleRect_; }
    void setSDriveTitleRect(const QRect& rect) { sDriveTitleRect_ = rect; }
    int sDriveImageRow() const { return sDriveImageRow_; }
    void setSDriveImageRow(int row) { sDriveImageRow_ = row; }
    int sDriveImageColumn() const { return sDriveImageColumn_; }
    void setSDriveImageColumn(int column) { sDriveImageColumn_ = column; }
    int sDriveTitleRow() const { return sDriveTitleRow_; }
    void setSDriveTitleRow(int row) { sDriveTitleRow_ = row; }
    int sDriveTitleColumn() const { return sDriveTitleColumn_; }
    void setSDriveTitleColumn(int column) { sDriveTitleColumn_ = column; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    void updateCursor(const QPoint& point);

    std::map<std::pair<int, int>, QRect> areas_;
    QRect sDriveTitleRect_;
    int sDriveImageRow_ = 0;
    int sDriveImageColumn_ = 0;
    int sDriveTitleRow_ = 0;
    int sDriveTitleColumn_ = 0;
    STVCellPressTracker* tracker_ = nullptr;
    bool tracking_ = false;
    std::function<void()> openDrive_;
};
