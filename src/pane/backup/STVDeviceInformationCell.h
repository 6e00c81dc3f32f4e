#pragma once

#include <QFont>
#include <QRect>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QPainter;
class QWidget;

// The "information" column of one row of the device table: the device's title and three counters
// on the left, two buttons ("Change Settings", "Remove Device") or a comment on the right, and
// along the bottom the file being backed up or removed. It measures itself for tool tips and
// the hand cursor, and tracks presses on its buttons with highlighting: a button's action is
// sent when the press ends over the button it began on; a press on the bottom line acts at once.
//
// Plain values only: it knows nothing of devices or of the agent; the device table controller
// makes a fresh cell for every request and is the target of its actions. Rectangles are in the
// table's coordinates (y grows downwards). Main thread only.
class STVDeviceInformationCell {
  public:
    // Receives the cell's tag (the row); an empty action is never sent.
    using Action = std::function<void(int tag)>;
    enum class Button { kNone, kConfigure, kRemove };

    STVDeviceInformationCell();

    // The table's text face at a size in pixels.
    static QFont font(int pixelSize, bool bold);

    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
    const std::optional<std::string>& status() const { return status_; }
    void setStatus(std::optional<std::string> status) { status_ = std::move(status); }
    const std::optional<std::string>& backingUp() const { return backingUp_; }
    void setBackingUp(std::optional<std::string> text) { backingUp_ = std::move(text); }
    const std::optional<std::string>& currentOperationName() const { return operation_; }
    void setCurrentOperationName(std::optional<std::string> name) { operation_ = std::move(name); }
    const std::optional<std::string>& comment() const { return comment_; }
    void setComment(std::optional<std::string> comment) { comment_ = std::move(comment); }
    uint64_t totalBackup() const { return totalBackup_; }
    void setTotalBackup(uint64_t bytes) { totalBackup_ = bytes; }
    uint64_t files() const { return files_; }
    void setFiles(uint64_t files) { files_ = files; }
    bool settingsVisible() const { return settingsVisible_; }
    void setSettingsVisible(bool visible) { settingsVisible_ = visible; }
    bool settingsEnabled() const { return settingsEnabled_; }
    void setSettingsEnabled(bool enabled) { settingsEnabled_ = enabled; }
    bool wizardMode() const { return wizardMode_; }
    void setWizardMode(bool wizardMode) { wizardMode_ = wizardMode; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    void setConfigureAction(Action action) { configureAction_ = std::move(action); }
    void setRemoveAction(Action action) { removeAction_ = std::move(action); }
    void setBackingUpClickAction(Action action) { backingUpClickAction_ = std::move(action); }

    // The lines as shown; none where a line is left out.
    std::optional<std::string> formattedStatusString() const;
    std::string formattedTotalBackupString() const;
    std::string formattedFilesString() const;
    std::optional<std::string> formattedBackingUpString() const;

    // Geometry of a cell frame.
    int widthForLeftColumnFromCellFrame(const QRect& frame) const;
    QRect frameForLeftColumnFromCellFrame(const QRect& frame) const;
    QRect frameForRightColumnFromCellFrame(const QRect& frame) const;
    QRect frameForBottomFromCellFrame(const QRect& frame) const;
    // The buttons inside a right column.
    QRect configCellFrameForFrame(const QRect& rightColumn) const;
    QRect removeCellFrameForFrame(const QRect& rightColumn) const;
    // The title's rectangle when the title is cut off; else empty.
    QRect frameOfTitleForCellFrame(const QRect& frame) const;
    // The bottom line's rectangle while a file is backed up; else empty.
    QRect frameOfBackingUpForCellFrame(const QRect& frame) const;
    QRect cursorAreaForCellFrame(const QRect& frame) const {
        return frameOfBackingUpForCellFrame(frame);
    }

    // Draws no background; `controlView` styles the buttons.
    void drawWithFrame(QPainter& painter, const QRect& frame, const QWidget* controlView) const;

    // Whether a press at the point would be tracked (over an active button).
    bool hitTestsButton(const QPoint& point, const QRect& frame) const;
    // Tracking of one press: false when nothing is tracked (a press on the bottom line has
    // already acted). continueTracking() answers whether the highlight changed.
    bool startTracking(const QPoint& point, const QRect& frame);
    bool continueTracking(const QPoint& point);
    void stopTracking(const QPoint& point);
    Button trackedButton() const { return trackedButton_; }
    bool isTrackedButtonHighlighted() const { return highlighted_; }

    // The title's one-line size in its font ("X" for no title).
    QSize titleSize() const;

  private:
    int otherLineHeight(const std::optional<std::string>& text) const;
    QRect buttonFrame(Button button, const QRect& rightColumn) const;
    QSize buttonSize(Button button) const;
    QRect rectOfBackingUpString(const std::string& text, const QRect& area) const;
    QRect rectOfCommentString(const std::string& text, const QRect& area) const;

    std::optional<std::string> title_;
    std::optional<std::string> status_;
    uint64_t totalBackup_ = 0;
    uint64_t files_ = 0;
    std::optional<std::string> backingUp_;
    std::optional<std::string> operation_;
    bool settingsVisible_ = false;
    std::optional<std::string> comment_;
    Action configureAction_;
    Action removeAction_;
    Action backingUpClickAction_;
    int tag_ = 0;
    bool settingsEnabled_ = true;
    bool wizardMode_ = false;

    QFont titleFont_;
    QFont otherFont_;
    QFont buttonFont_;
    QRect cellFrameForTracking_;
    Button trackedButton_ = Button::kNone;
    bool highlighted_ = false;
};
