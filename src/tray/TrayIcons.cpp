/*
 * Draws the tray's icon in code, once for each of six pixel sizes, and gathers the pictures in one
 * QIcon. The shapes are measured as shares of the size, so they keep their proportions.
 */
#include "tray/TrayIcons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap badge(int size, const QString& name) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Any name but kIconNotLoggedIn gives a blue badge, an unknown one too.
    const bool loggedIn = name != QLatin1String(kIconNotLoggedIn);
    const bool uploading = name == QLatin1String(kIconBackup);
    QColor fill = loggedIn ? QColor(0x1e, 0x6f, 0xd9) : QColor(0x8a, 0x8f, 0x96);
    QRectF circle(size * 0.06, size * 0.06, size * 0.88, size * 0.88);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(circle);

    QFont font;
    font.setBold(true);
    font.setPixelSize(qRound(size * 0.62));
    painter.setFont(font);
    painter.setPen(Qt::white);
    QRectF letter = circle;
    // Makes room for the arrow: at size 48 the letter moves 5.76 pixels left.
    if (uploading) letter.translate(-size * 0.12, 0);
    painter.drawText(letter, Qt::AlignCenter, QStringLiteral("s"));

    if (uploading) {
        // An upward arrow at the right: files are going up.
        const qreal x = size * 0.72, top = size * 0.26, bottom = size * 0.74, half = size * 0.13;
        QPainterPath arrow;
        arrow.moveTo(x, top);
        arrow.lineTo(x + half, top + half * 1.3);
        arrow.lineTo(x - half, top + half * 1.3);
        arrow.closeSubpath();
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawPath(arrow);
        // The shaft is at least 1.5 pixels wide, which matters at size 16, where 9 percent is
        // 1.44. It starts inside the head, so no gap shows between them.
        painter.setPen(QPen(Qt::white, qMax(1.5, size * 0.09), Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(x, top + half), QPointF(x, bottom));
    }
    return pixmap;
}

}  // namespace

QIcon trayIconNamed(const QString& name) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(badge(size, name));
    return icon;
}
