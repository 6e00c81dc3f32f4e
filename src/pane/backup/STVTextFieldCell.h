#pragma once

#include <QRect>

// The status column's text cell: in a tall row its text moves down towards the middle, and a
// read-only row's two-line text starts 10 points higher than that. It paints no highlight of
// its own in a selected row.
class STVTextFieldCell {
  public:
    explicit STVTextFieldCell(bool readOnly = false) : readOnly_(readOnly) {}
    void setReadOnly(bool readOnly) { readOnly_ = readOnly; }

    // Where the text of a cell of that frame is drawn.
    QRect interiorFrame(const QRect& frame) const {
        int down = frame.height() / 2 - 10;
        int top = frame.y() + down - (readOnly_ ? 10 : 0);
        return {frame.x(), top, frame.width(), frame.height() - down};
    }

  private:
    bool readOnly_;
};
