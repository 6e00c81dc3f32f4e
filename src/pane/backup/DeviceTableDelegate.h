#pragma once

#include <QStyledItemDelegate>
#include <memory>

#include "pane/backup/STVTableViewWithCursorArea.h"

class BackupViewController;
class STVDeviceInformationCell;

// Paints the device table's cells as the device page sets them up (the status text or the
// Setup button, the device's picture, the information cell), names their hand areas to the
// table, and tracks a press on a cell's buttons until it ends: an action is sent only when the
// press ends over the button it began on. Tool tips come from the page. Main thread only.
class DeviceTableDelegate : public QStyledItemDelegate, public STVCellPressTracker {
  public:
    DeviceTableDelegate(BackupViewController& page, STVTableViewWithCursorArea& table);
    ~DeviceTableDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    bool startTracking(const QModelIndex& index, const QPoint& point) override;
    void continueTracking(const QPoint& point) override;
    void stopTracking(const QPoint& point) override;

    // The rectangle of the Setup button of a status cell, and of the drive's picture.
    static QRect setupButtonFrame(const QRect& cellFrame);
    static QRect driveImageFrame(const QRect& cellFrame);

  private:
    enum class Tracked { kNone, kInformation, kSetup, kDriveImage };

    void paintStatus(QPainter& painter, const QStyleOptionViewItem& option, int row) const;
    void paintImage(QPainter& painter, const QStyleOptionViewItem& option, int row) const;
    void paintInformation(QPainter& painter, const QStyleOptionViewItem& option, int row) const;

    BackupViewController& page_;
    STVTableViewWithCursorArea& table_;
    Tracked tracked_ = Tracked::kNone;
    int trackedRow_ = -1;
    QRect trackedFrame_;
    bool trackedHighlighted_ = false;
    std::unique_ptr<STVDeviceInformationCell> trackedCell_;
};
