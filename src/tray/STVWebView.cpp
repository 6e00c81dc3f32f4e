#include "tray/STVWebView.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>
#include <QWebEngineView>

STVWebView::STVWebView(QWidget* parent) : QWidget(parent) {
    commonSTVWebViewInitialization();
}

void STVWebView::commonSTVWebViewInitialization() {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    view_ = new QWebEngineView(this);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setAcceptDrops(false);
    layout->addWidget(view_);
}

QRegion STVWebView::roundedRegion(const QRect& rectangle, int radius) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rectangle), radius, radius);
    return QRegion(outline.toFillPolygon().toPolygon());
}

void STVWebView::paintEvent(QPaintEvent*) {
    // The frame is filled with its colour: where the page's cut corner leaves a pixel, the
    // frame shows, not a gap.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}

void STVWebView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Without a compositor translucency shows black: the corners are cut away instead.
    setMask(roundedRegion(rect(), kCornerRadius));
    view_->setMask(
        roundedRegion(QRect(0, 0, width() - 2 * kBorderWidth, height() - 2 * kBorderWidth),
                      kCornerRadius - kBorderWidth));
}
