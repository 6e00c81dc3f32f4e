#pragma once

#include <QFrame>
#include <optional>
#include <string>

class QLabel;

// A framed box with an optional large icon at its top left and a formatted text beside it, as
// the setup wizard's pages show them. The text is a small piece of HTML (<b>, </br>).
class STVTextBoxWithImage : public QFrame {
  public:
    static constexpr int kMargin = 10;
    static constexpr int kIconSize = 64;
    static constexpr int kFontSize = 13;

    explicit STVTextBoxWithImage(QWidget* parent = nullptr);

    // The picture by its name among the backup tab's pictures; none for a text alone.
    void setText(const std::string& html, const std::optional<std::string>& imageName);
    bool imageIsPresent() const { return imageIsPresent_; }
    QLabel* textField() const { return textField_; }
    QLabel* imageView() const { return imageView_; }

  private:
    QLabel* textField_ = nullptr;
    QLabel* imageView_ = nullptr;
    bool imageIsPresent_ = false;
};
