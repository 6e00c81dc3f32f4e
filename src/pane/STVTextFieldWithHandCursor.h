#pragma once

#include <QLabel>
#include <functional>
#include <string>

// A clickable text: while enabled it shows the pointing hand and a click opens its address in
// the desktop's program for it (browser, mail) and then calls its action; while disabled a
// click does nothing. A click never selects the text.
class STVTextFieldWithHandCursor : public QLabel {
  public:
    using Action = std::function<void(STVTextFieldWithHandCursor&)>;

    explicit STVTextFieldWithHandCursor(const QString& text = {}, QWidget* parent = nullptr);

    const std::string& link() const { return link_; }
    void setLink(std::string link) { link_ = std::move(link); }
    void setAction(Action action) { action_ = std::move(action); }

    // What a click does, also without a mouse.
    void click();

  protected:
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void updateCursor();

    std::string link_;
    Action action_;
};
