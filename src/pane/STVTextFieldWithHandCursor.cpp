/*
 * Makes a label behave like a link: left presses lead to click(), and the cursor is set again
 * whenever the enabled state changes.
 */
#include "pane/STVTextFieldWithHandCursor.h"

#include <QEvent>
#include <QMouseEvent>

#include "pane/STVApplicationServiceFacade.h"

STVTextFieldWithHandCursor::STVTextFieldWithHandCursor(const QString& text, QWidget* parent)
    : QLabel(text, parent) {
    setTextInteractionFlags(Qt::NoTextInteraction);
    setStyleSheet("color: palette(link); text-decoration: underline;");
    updateCursor();
}

void STVTextFieldWithHandCursor::click() {
    // Checked here because a direct call doesn't pass through Qt's own filtering of mouse events
    // for disabled widgets.
    if (!isEnabled()) return;
    if (!link_.empty()) STVApplicationServiceFacade::sharedFacade().openURL(link_);
    if (action_) action_(*this);
}

void STVTextFieldWithHandCursor::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) updateCursor();
    QLabel::changeEvent(event);
}

void STVTextFieldWithHandCursor::mousePressEvent(QMouseEvent* event) {
    // Accepted before the button is tested, so that no press goes on to the parent widget.
    event->accept();
    if (event->button() == Qt::LeftButton) click();
}

void STVTextFieldWithHandCursor::updateCursor() {
    if (isEnabled()) {
        setCursor(Qt::PointingHandCursor);
    } else {
        unsetCursor();
    }
}
