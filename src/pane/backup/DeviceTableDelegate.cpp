/*
 * Draws a cell in two layers, the table's own background first and then content fetched from the
 * page by row number, so the only cell state kept here is that of a press in progress. Painting
 * also feeds the table: although paint is const, it writes the drive's row, column and title area
 * into table_. A press runs through startTracking, continueTracking and stopTracking, which share
 * the tracked fields; paintStatus and paintInformation read the same fields to show the press. The
 * frame functions serve both drawing and hit testing, so the two agree on where a button lies.
 */
#include "pane/backup/DeviceTableDelegate.h"

#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QToolTip>

#include "pane/backup/BackupViewController.h"
#include "pane/backup/STVDeviceInformationCell.h"
#include "pane/backup/STVTextFieldCell.h"
#include "pane/backup/STVUIToolsForDevice.h"

namespace {

constexpr int kDriveImageSize = 70;
constexpr int kStatusFontSize = 12;
const QColor kOnlineColor = QColor::fromRgbF(0.2f, 0.8f, 0.2f, 1.0f);
const QColor kGreyTextColor(128, 128, 128);
const char* const kSetupTitle = "Setup";

QFont statusFont() {
    return STVDeviceInformationCell::font(kStatusFontSize, false);
}

QStyleOptionButton setupButtonOption(const QRect& cellFrame, const QWidget* view) {
    QStyleOptionButton option;
    option.initFrom(view);
    option.text = kSetupTitle;
    option.fontMetrics = QFontMetrics(statusFont());
    option.rect = DeviceTableDelegate::setupButtonFrame(cellFrame);
    // This replaces the state that initFrom read from the view, so the button counts as disabled
    // until paintStatus adds State_Enabled for an enabled cell.
    option.state = QStyle::State_Raised;
    return option;
}

}  // namespace

// The table becomes the QObject parent and deletes the delegate with itself; the page is held by
// reference and has to outlive it.
DeviceTableDelegate::DeviceTableDelegate(BackupViewController& page,
                                         STVTableViewWithCursorArea& table)
    : QStyledItemDelegate(&table), page_(page), table_(table) {}

// Defined here because the header only forward-declares STVDeviceInformationCell, and destroying
// the unique_ptr to it needs the full type.
DeviceTableDelegate::~DeviceTableDelegate() = default;

// Measures the title in the font that drawing uses and lets the application style add its margins.
// It needs no view, so painting and hit testing get the same rectangle for the same cell frame.
QRect DeviceTableDelegate::setupButtonFrame(const QRect& cellFrame) {
    QFontMetrics metrics(statusFont());
    QStyleOptionButton option;
    option.text = kSetupTitle;
    option.fontMetrics = metrics;
    QSize size = QApplication::style()->sizeFromContents(
        QStyle::CT_PushButton, &option,
        QSize(metrics.horizontalAdvance(kSetupTitle), metrics.height()));
    // A cell narrower than the button shrinks it: with 50 pixels for a button of 80 the width
    // becomes 50 and the left offset 0, where the offset would otherwise be -15 and the button
    // would run into its neighbours.
    size.setWidth(std::min(size.width(), cellFrame.width()));
    return {cellFrame.x() + (cellFrame.width() - size.width()) / 2,
            cellFrame.y() + (cellFrame.height() - size.height()) / 2, size.width(), size.height()};
}

// A fixed square centred in the cell: a 100 by 80 cell at (10, 0) gives x = 10 + 15 = 25 and y =
// 5. In a cell smaller than the square the offsets turn negative and the square extends past the
// cell.
QRect DeviceTableDelegate::driveImageFrame(const QRect& cellFrame) {
    return {cellFrame.x() + (cellFrame.width() - kDriveImageSize) / 2,
            cellFrame.y() + (cellFrame.height() - kDriveImageSize) / 2, kDriveImageSize,
            kDriveImageSize};
}

void DeviceTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // The row's background and selection, as the table draws them.
    QStyleOptionViewItem background = option;
    // initStyleOption copies the model's text and picture into the option. Both are taken out
    // again, with the flag that would reserve room for an icon, or they would show beneath the
    // content painted below.
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = {};
    background.features &= ~QStyleOptionViewItem::HasDecoration;
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &background, painter,
                                       option.widget);
    switch (index.column()) {
        case BackupViewController::kStatusColumn:
            paintStatus(*painter, option, index.row());
            break;
        case BackupViewController::kImageColumn:
            paintImage(*painter, option, index.row());
            break;
        case BackupViewController::kInformationColumn:
            paintInformation(*painter, option, index.row());
            break;
        // A column without a case of its own shows just the background.
        default:
            break;
    }
}

void DeviceTableDelegate::paintStatus(QPainter& painter, const QStyleOptionViewItem& option,
                                      int row) const {
    auto cell = page_.statusCellForRow(row);
    // The same painter goes on to draw other cells, so the font and pen set here must not outlast
    // this one.
    painter.save();
    painter.setFont(statusFont());
    if (cell.kind == BackupViewController::StatusCell::Kind::kSetupButton) {
        QStyleOptionButton button = setupButtonOption(option.rect, option.widget);
        if (cell.enabled) button.state |= QStyle::State_Enabled;
        // The pressed look needs the tracked row and the pointer over the button: when the pointer
        // slides off, continueTracking clears trackedHighlighted_ and the button rises again while
        // the press goes on.
        if (tracked_ == Tracked::kSetup && trackedRow_ == row && trackedHighlighted_)
            button.state |= QStyle::State_Sunken;
        QApplication::style()->drawControl(QStyle::CE_PushButton, &button, &painter, option.widget);
    } else {
        painter.setPen(cell.readOnly ? kGreyTextColor : kOnlineColor);
        QRect interior = STVTextFieldCell(cell.readOnly).interiorFrame(option.rect);
        painter.drawText(interior, Qt::AlignHCenter | Qt::AlignTop,
                         QString::fromStdString(cell.text));
    }
    painter.restore();
}

void DeviceTableDelegate::paintImage(QPainter& painter, const QStyleOptionViewItem& option,
                                     int row) const {
    auto device = page_.deviceAtRow(row);
    QImage image = STVUIToolsForDevice::imageForDevice(device.get());
    // Without a picture the cell keeps its bare background, and preparedCell is not called for it.
    if (image.isNull()) return;
    if (device && BackupViewController::isDriveRow(*device)) {
        // These two setters count from one, so row 0 is handed over as 1, while preparedCell takes
        // the zero-based column and row.
        table_.setSDriveImageRow(row + 1);
        table_.setSDriveImageColumn(BackupViewController::kImageColumn + 1);
        painter.drawImage(driveImageFrame(option.rect),
                          image.scaled(kDriveImageSize, kDriveImageSize, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation));
        table_.preparedCell(BackupViewController::kImageColumn, row, option.rect, {});
        return;
    }
    // Bounding by the picture's own size means it is shrunk when needed but not enlarged: a 128 by
    // 64 picture in a 100 by 80 cell is bounded to 100 by 64, scales to 100 by 50 and is drawn 15
    // pixels below the cell's top.
    QImage scaled = image.scaled(option.rect.size().boundedTo(image.size()), Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
    painter.drawImage(QPoint(option.rect.x() + (option.rect.width() - scaled.width()) / 2,
                             option.rect.y() + (option.rect.height() - scaled.height()) / 2),
                      scaled);
    table_.preparedCell(BackupViewController::kImageColumn, row, option.rect, {});
}

void DeviceTableDelegate::paintInformation(QPainter& painter, const QStyleOptionViewItem& option,
                                           int row) const {
    // During a press the cell object that took it is drawn, because a fresh one from the page
    // would know nothing of the press that continueTracking has been passing on.
    const bool tracking = tracked_ == Tracked::kInformation && trackedRow_ == row && trackedCell_;
    std::unique_ptr<STVDeviceInformationCell> fresh;
    if (!tracking) fresh = page_.informationCellForRow(row);
    const STVDeviceInformationCell* cell = tracking ? trackedCell_.get() : fresh.get();
    if (!cell) return;
    auto device = page_.deviceAtRow(row);
    if (device && BackupViewController::isDriveRow(*device)) {
        // The drive's title opens the drive: the same area shows the hand.
        QSize title = cell->titleSize();
        // The area starts at the cell's top left corner and takes at most half its width: a title
        // of 180 pixels in a cell of 300 gives 150.
        table_.setSDriveTitleRect(
            QRect(option.rect.topLeft(),
                  QSize(std::min(title.width(), option.rect.width() / 2), title.height())));
        table_.setSDriveTitleRow(row + 1);
        table_.setSDriveTitleColumn(BackupViewController::kInformationColumn + 1);
    }
    cell->drawWithFrame(painter, option.rect, option.widget);
    table_.preparedCell(BackupViewController::kInformationColumn, row, option.rect,
                        cell->cursorAreaForCellFrame(option.rect));
}

bool DeviceTableDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The event counts as handled even when the page has no tip, so the base class is not asked
    // for one, and a tip still showing is taken down.
    auto tip = page_.toolTip(index.row(), index.column(), event->pos());
    if (tip)
        QToolTip::showText(event->globalPos(), QString::fromStdString(*tip), view);
    else
        QToolTip::hideText();
    return true;
}

// Accepts a press only on an information cell that takes it, an enabled Setup button or the
// drive's picture. Each refusal returns before a tracked field is written, so a refused press
// changes nothing.
bool DeviceTableDelegate::startTracking(const QModelIndex& index, const QPoint& point) {
    if (!index.isValid()) return false;
    const int row = index.row();
    const QRect frame = table_.visualRect(index);
    auto device = page_.deviceAtRow(row);
    if (!device) return false;
    Tracked kind = Tracked::kNone;
    switch (index.column()) {
        case BackupViewController::kInformationColumn: {
            auto cell = page_.informationCellForRow(row);
            if (!cell || !cell->startTracking(point, frame)) return false;
            trackedCell_ = std::move(cell);
            kind = Tracked::kInformation;
            break;
        }
        case BackupViewController::kStatusColumn: {
            auto status = page_.statusCellForRow(row);
            if (status.kind != BackupViewController::StatusCell::Kind::kSetupButton ||
                !status.enabled || !setupButtonFrame(frame).contains(point))
                return false;
            kind = Tracked::kSetup;
            break;
        }
        case BackupViewController::kImageColumn:
            if (!BackupViewController::isDriveRow(*device) ||
                !driveImageFrame(frame).contains(point))
                return false;
            kind = Tracked::kDriveImage;
            break;
        default:
            return false;
    }
    tracked_ = kind;
    trackedRow_ = row;
    // The frame is kept because the later calls bring just a point, which is tested against the
    // place where the press began.
    trackedFrame_ = frame;
    trackedHighlighted_ = true;
    table_.viewport()->update(frame);
    return true;
}

void DeviceTableDelegate::continueTracking(const QPoint& point) {
    bool changed = false;
    if (tracked_ == Tracked::kInformation) {
        // trackedCell_ is set here: startTracking stores it before it sets kInformation, and
        // stopTracking clears both together.
        changed = trackedCell_->continueTracking(point);
    } else if (tracked_ != Tracked::kNone) {
        QRect button = tracked_ == Tracked::kSetup ? setupButtonFrame(trackedFrame_)
                                                   : driveImageFrame(trackedFrame_);
        bool over = button.contains(point);
        // A repaint is asked for only when the pointer crosses the button's edge, not on every
        // move.
        changed = over != trackedHighlighted_;
        trackedHighlighted_ = over;
    }
    if (changed) table_.viewport()->update(trackedFrame_);
}

void DeviceTableDelegate::stopTracking(const QPoint& point) {
    Tracked kind = tracked_;
    int row = trackedRow_;
    QRect frame = trackedFrame_;
    // The local variable owns the cell until this method returns, so the cell outlives its own
    // stopTracking call whatever the action does to the tracked fields.
    auto cell = std::move(trackedCell_);
    tracked_ = Tracked::kNone;
    trackedRow_ = -1;
    table_.viewport()->update(frame);
    // The action may reload the table: the tracking is over before it runs.
    switch (kind) {
        case Tracked::kInformation:
            cell->stopTracking(point);
            break;
        case Tracked::kSetup:
            // Releasing outside the button cancels the press: the tracking has ended and no action
            // is sent.
            if (setupButtonFrame(frame).contains(point)) page_.showFolderSelectorAction(row);
            break;
        case Tracked::kDriveImage:
            if (driveImageFrame(frame).contains(point)) page_.showSDriveFolder();
            break;
        case Tracked::kNone:
            break;
    }
}
