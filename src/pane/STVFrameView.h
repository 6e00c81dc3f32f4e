#pragma once

#include <QWidget>
#include <functional>

// A plain view that tells its owner when its size changed, so the screen placed on it (without
// a layout) follows.
class STVFrameView : public QWidget {
  public:
    explicit STVFrameView(std::function<void()> resized = {}, QWidget* parent = nullptr)
        : QWidget(parent), resized_(std::move(resized)) {}
    void setResized(std::function<void()> resized) { resized_ = std::move(resized); }

    // The rectangle of a view `height` high at the top of `bounds`; all of `bounds` for a
    // height below 0.
    static QRect topAligned(const QRect& bounds, double height) {
        if (height < 0) return bounds;
        return QRect(bounds.x(), bounds.y(), bounds.width(), static_cast<int>(height));
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (resized_) resized_();
    }

  private:
    std::function<void()> resized_;
};
