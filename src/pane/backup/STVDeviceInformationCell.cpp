/*
 * Lays out, draws and tracks the mouse for one device row. The cell frame is split into a left
 * half with the title and counters, a right half with two buttons or a comment, and a bottom line
 * for the file in progress. Drawing and hit testing compute their rectangles through the same
 * frame methods, so what is clickable matches what is painted. A press goes through
 * startTracking(), which remembers the frame, then continueTracking() while the mouse moves and
 * stopTracking() at the release, which runs the button's action.
 */
#include "pane/backup/STVDeviceInformationCell.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

#include "pane/backup/SizeUnits.h"

namespace {

constexpr int kTitleFontSize = 12;
constexpr int kOtherFontSize = 11;
constexpr int kButtonFontSize = 12;
constexpr int kRightColumnBottomRoom = 20;
constexpr int kRightMargin = 5;
const QColor kOtherTextColor(128, 128, 128);

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

const char* buttonTitle(STVDeviceInformationCell::Button button) {
    return button == STVDeviceInformationCell::Button::kConfigure ? "Change Settings"
                                                                  : "Remove Device";
}

// The top `height` of the rectangle, and what remains below it.
QRect sliceTop(QRect& rest, int height) {
    // The clamp keeps a slice inside the rectangle, so a cell that is too short yields empty
    // slices and no negative heights.
    height = std::clamp(height, 0, rest.height());
    QRect slice(rest.x(), rest.y(), rest.width(), height);
    // setTop() keeps the bottom edge, so the rest shrinks: cutting 15 from a height of 50 leaves
    // 35, starting 15 lower.
    rest.setTop(rest.top() + height);
    return slice;
}

}  // namespace

QFont STVDeviceInformationCell::font(int pixelSize, bool bold) {
    // Where the named family is missing the desktop's own sans-serif face serves.
    QFont font("Lucida Grande");
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

STVDeviceInformationCell::STVDeviceInformationCell()
    : titleFont_(font(kTitleFontSize, true)),
      otherFont_(font(kOtherFontSize, false)),
      buttonFont_(font(kButtonFontSize, false)) {}

std::optional<std::string> STVDeviceInformationCell::formattedStatusString() const {
    if (!status_) return std::nullopt;
    return "Status: " + *status_;
}

std::string STVDeviceInformationCell::formattedTotalBackupString() const {
    return "Total Backup: " +
           SizeUnits::humanSizeStringFromBytes(
               totalBackup_, wizardMode_ ? std::optional<std::string>("--") : std::nullopt);
}

std::string STVDeviceInformationCell::formattedFilesString() const {
    if (wizardMode_ && files_ == 0) return "Files: --";
    // Going through a double with no decimals gives the locale's digit grouping; whole numbers
    // stay exact up to 2 to the power of 53.
    return "Files: " + QLocale().toString(static_cast<double>(files_), 'f', 0).toStdString();
}

std::optional<std::string> STVDeviceInformationCell::formattedBackingUpString() const {
    if (!backingUp_ || !operation_) return std::nullopt;
    if (*operation_ == "Backup") return "Backing Up: " + *backingUp_;
    if (*operation_ == "Deleted") return "Removing: " + *backingUp_;
    return std::nullopt;
}

QSize STVDeviceInformationCell::titleSize() const {
    QFontMetrics metrics(titleFont_);
    // Without a title the letter X gives the width; the height comes from the font alone, so the
    // title line keeps its room either way.
    return {metrics.horizontalAdvance(text(title_.value_or("X"))), metrics.height()};
}

int STVDeviceInformationCell::otherLineHeight(const std::optional<std::string>& line) const {
    return line ? QFontMetrics(otherFont_).height() : 0;
}

int STVDeviceInformationCell::widthForLeftColumnFromCellFrame(const QRect& frame) const {
    return frame.width() / 2;
}

QRect STVDeviceInformationCell::frameForLeftColumnFromCellFrame(const QRect& frame) const {
    // An absent status line adds no height. With a title of 15 and lines of 14 pixels, the column
    // is 15 + 3 * 14 = 57 high with a status and 43 without.
    int lines = titleSize().height() + otherLineHeight(formattedStatusString()) +
                otherLineHeight(formattedTotalBackupString()) +
                otherLineHeight(formattedFilesString());
    return {frame.x(), frame.y(), widthForLeftColumnFromCellFrame(frame),
            std::min(lines, frame.height())};
}

QRect STVDeviceInformationCell::frameForRightColumnFromCellFrame(const QRect& frame) const {
    int half = widthForLeftColumnFromCellFrame(frame);
    // A frame of 300 by 80 gives a column at x 150, 145 wide and 60 high. The strip kept free at
    // the bottom leaves room for the file line.
    return {frame.x() + half, frame.y(), half - kRightMargin,
            std::max(frame.height() - kRightColumnBottomRoom, 0)};
}

QRect STVDeviceInformationCell::rectOfBackingUpString(const std::string& line,
                                                      const QRect& area) const {
    QFontMetrics metrics(otherFont_);
    // The rectangle is no wider than the text, so a press to the right of a short line misses it.
    return {area.x(), area.y(), std::min(metrics.horizontalAdvance(text(line)), area.width()),
            std::min(metrics.height(), area.height())};
}

QRect STVDeviceInformationCell::rectOfCommentString(const std::string& line,
                                                    const QRect& area) const {
    QRect box =
        QFontMetrics(otherFont_)
            .boundingRect(QRect(0, 0, area.width(), area.height()), Qt::TextWordWrap, text(line));
    int width = std::min(box.width(), area.width());
    int height = std::min(box.height(), area.height());
    return {area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2, width,
            height};
}

QRect STVDeviceInformationCell::frameForBottomFromCellFrame(const QRect& frame) const {
    auto line = formattedBackingUpString();
    if (!line) return {};
    QRect rest = frame;
    // The line starts below the taller column. With a left column of 57 and a right one of 60 in a
    // frame 80 high, 20 pixels remain.
    sliceTop(rest, std::max(frameForLeftColumnFromCellFrame(frame).height(),
                            frameForRightColumnFromCellFrame(frame).height()));
    rest.setWidth(std::max(rest.width() - kRightMargin, 0));
    return rectOfBackingUpString(*line, rest);
}

QSize STVDeviceInformationCell::buttonSize(Button button) const {
    QStyleOptionButton option;
    option.text = buttonTitle(button);
    option.fontMetrics = QFontMetrics(buttonFont_);
    QSize textSize(option.fontMetrics.horizontalAdvance(option.text), option.fontMetrics.height());
    // The style adds its own margins to the text size, so a button's size follows the desktop's
    // style.
    return QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &option, textSize);
}

QRect STVDeviceInformationCell::buttonFrame(Button button, const QRect& rightColumn) const {
    QSize size = buttonSize(button);
    // With a height of 60 and buttons 24 high, the upper covers rows 6 to 29 and the lower 30 to
    // 53. With 61, half rounds down to 30 and one row stays free between them.
    int half = rightColumn.height() / 2;
    int x = rightColumn.x() + (rightColumn.width() - size.width()) / 2;
    // "Change Settings" stands on the column's middle, "Remove Device" hangs from it.
    int y = button == Button::kConfigure ? rightColumn.y() + half - size.height()
                                         : rightColumn.y() + rightColumn.height() - half;
    return {QPoint(x, y), size};
}

QRect STVDeviceInformationCell::configCellFrameForFrame(const QRect& rightColumn) const {
    return buttonFrame(Button::kConfigure, rightColumn);
}

QRect STVDeviceInformationCell::removeCellFrameForFrame(const QRect& rightColumn) const {
    return buttonFrame(Button::kRemove, rightColumn);
}

QRect STVDeviceInformationCell::frameOfTitleForCellFrame(const QRect& frame) const {
    QSize title = titleSize();
    int half = widthForLeftColumnFromCellFrame(frame);
    // Only a title that is drawn cut gets a frame: at a half of 150, a width of 150 still fits and
    // 151 does not.
    if (title.width() <= half) return {};
    return {frame.x(), frame.y(), half, title.height()};
}

QRect STVDeviceInformationCell::frameOfBackingUpForCellFrame(const QRect& frame) const {
    // The removal line gets no frame here although it is drawn. An absent operation compares
    // unequal to the text and gives no frame either.
    if (!backingUp_ || operation_ != "Backup") return {};
    return frameForBottomFromCellFrame(frame);
}

void STVDeviceInformationCell::drawWithFrame(QPainter& painter, const QRect& frame,
                                             const QWidget* controlView) const {
    painter.save();
    // Left column: the title, then the counters, each line cut at its end.
    QRect rest = frameForLeftColumnFromCellFrame(frame);
    QRect titleSlice = sliceTop(rest, titleSize().height());
    painter.setFont(titleFont_);
    painter.setPen(Qt::black);
    if (title_)
        painter.drawText(
            titleSlice, Qt::AlignLeft | Qt::AlignTop,
            QFontMetrics(titleFont_).elidedText(text(*title_), Qt::ElideRight, titleSlice.width()));
    painter.setFont(otherFont_);
    painter.setPen(kOtherTextColor);
    for (const auto& line :
         {formattedStatusString(), std::optional<std::string>(formattedTotalBackupString()),
          std::optional<std::string>(formattedFilesString())}) {
        // An absent line takes a slice of no height, so the lines after it move up.
        QRect slice = sliceTop(rest, otherLineHeight(line));
        if (line)
            painter.drawText(
                slice, Qt::AlignLeft | Qt::AlignTop,
                QFontMetrics(otherFont_).elidedText(text(*line), Qt::ElideRight, slice.width()));
    }

    // Right column: the two buttons, or the comment centred.
    QRect right = frameForRightColumnFromCellFrame(frame);
    if (settingsVisible_) {
        for (Button button : {Button::kConfigure, Button::kRemove}) {
            QStyleOptionButton option;
            // initFrom() copies the widget's own rectangle, font metrics and state, so it has to
            // come before the fields set here.
            option.initFrom(controlView);
            option.rect = buttonFrame(button, right);
            option.text = buttonTitle(button);
            option.fontMetrics = QFontMetrics(buttonFont_);
            // Assigning drops the flags taken from the whole widget, such as focus and hover,
            // which would otherwise show on both buttons.
            option.state = QStyle::State_Raised;
            if (settingsEnabled_) option.state |= QStyle::State_Enabled;
            if (trackedButton_ == button && highlighted_) option.state |= QStyle::State_Sunken;
            painter.setFont(buttonFont_);
            QApplication::style()->drawControl(QStyle::CE_PushButton, &option, &painter,
                                               controlView);
        }
    } else if (comment_) {
        // The small font and gray pen of the counters are still set here, and
        // rectOfCommentString() measures with that same font.
        painter.drawText(rectOfCommentString(*comment_, right), Qt::TextWordWrap | Qt::AlignJustify,
                         text(*comment_));
    }

    // Bottom: the file, cut in its middle.
    if (auto line = formattedBackingUpString()) {
        QRect bottom = frameForBottomFromCellFrame(frame);
        painter.setFont(otherFont_);
        painter.setPen(kOtherTextColor);
        painter.drawText(
            bottom, Qt::AlignLeft | Qt::AlignTop,
            QFontMetrics(otherFont_).elidedText(text(*line), Qt::ElideMiddle, bottom.width()));
    }
    painter.restore();
}

bool STVDeviceInformationCell::hitTestsButton(const QPoint& point, const QRect& frame) const {
    if (!settingsVisible_ || !settingsEnabled_) return false;
    QRect right = frameForRightColumnFromCellFrame(frame);
    return configCellFrameForFrame(right).contains(point) ||
           removeCellFrameForFrame(right).contains(point);
}

bool STVDeviceInformationCell::startTracking(const QPoint& point, const QRect& frame) {
    cellFrameForTracking_ = frame;
    // The bottom line acts on the press itself, and is not tracked.
    if (backingUp_ && frameForBottomFromCellFrame(frame).contains(point) && backingUpClickAction_)
        backingUpClickAction_(tag_);
    // This test comes after the bottom line, which stays clickable while the buttons are hidden or
    // disabled. Answering true means that a button is now tracked.
    if (!settingsVisible_ || !settingsEnabled_) return false;
    QRect right = frameForRightColumnFromCellFrame(frame);
    for (Button button : {Button::kConfigure, Button::kRemove}) {
        if (buttonFrame(button, right).contains(point)) {
            trackedButton_ = button;
            highlighted_ = true;
            return true;
        }
    }
    return false;
}

bool STVDeviceInformationCell::continueTracking(const QPoint& point) {
    if (trackedButton_ == Button::kNone) return false;
    bool was = highlighted_;
    highlighted_ =
        buttonFrame(trackedButton_, frameForRightColumnFromCellFrame(cellFrameForTracking_))
            .contains(point);
    // True only when the highlight flips, that is when the pointer has crossed the button's edge.
    return was != highlighted_;
}

void STVDeviceInformationCell::stopTracking(const QPoint& point) {
    if (trackedButton_ == Button::kNone) return;
    Button button = trackedButton_;
    // Tracking ends before the action runs, so code called from it finds no press in progress.
    trackedButton_ = Button::kNone;
    highlighted_ = false;
    bool over = buttonFrame(button, frameForRightColumnFromCellFrame(cellFrameForTracking_))
                    .contains(point);
    const Action& action = button == Button::kConfigure ? configureAction_ : removeAction_;
    // A release outside the pressed button does nothing, even when it lands on the other one.
    if (over && action) action(tag_);
}
