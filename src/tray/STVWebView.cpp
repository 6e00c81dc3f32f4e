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

void STVWebView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF frame = QRectF(rect()).adjusted(kBorderWidth / 2.0, kBorderWidth / 2.0,
                                           -kBorderWidth / 2.0, -kBorderWidth / 2.0);
    painter.setPen(QPen(Qt::black, kBorderWidth));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(frame, kCornerRadius, kCornerRadius);
}

void STVWebView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Without a compositor translucency shows black: the corners are cut from the window.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
    QPainterPath inner;
    QRectF content(0, 0, width() - 2 * kBorderWidth, height() - 2 * kBorderWidth);
    inner.addRoundedRect(content, kCornerRadius - kBorderWidth, kCornerRadius - kBorderWidth);
    view_->setMask(QRegion(inner.toFillPolygon().toPolygon()));
}
