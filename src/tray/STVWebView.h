#pragma once

#include <QRegion>
#include <QWidget>

class QWebEngineView;

// The message window's web view: the page inside a rounded frame (radius 10, black border of
// 2), corners cut away. Nothing in it can be selected, dragged out or dropped onto, and it has
// no context menu.
class STVWebView : public QWidget {
  public:
    static constexpr int kCornerRadius = 10;
    static constexpr int kBorderWidth = 2;

    explicit STVWebView(QWidget* parent = nullptr);

    QWebEngineView* view() const { return view_; }

    // The rectangle with its corners rounded, as a mask.
    static QRegion roundedRegion(const QRect& rectangle, int radius);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void commonSTVWebViewInitialization();

    QWebEngineView* view_ = nullptr;
};
