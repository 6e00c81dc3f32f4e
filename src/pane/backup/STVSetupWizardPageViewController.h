#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pane/STVViewController.h"

class QPushButton;
class STVTextBoxWithImage;

// A simple page of the setup wizard: text boxes with their pictures, and a row of buttons at the
// bottom right. Its height is fixed by the page.
class STVSetupWizardPageViewController : public STVViewController {
  public:
    struct TextBox {
        std::string html;
        std::optional<std::string> imageName;
    };
    struct Button {
        std::string title;
        std::function<void()> pressed;
    };

    STVSetupWizardPageViewController(double height, std::vector<TextBox> boxes,
                                     std::vector<Button> buttons);

    double preferedHeight() const override { return height_; }
    // The page's button with that title; made with the view.
    QPushButton* button(const std::string& title);
    // Says another text in the box at `index` (in the order given), on display at once.
    void setBoxText(size_t index, const std::string& html);

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    double height_;
    std::vector<TextBox> boxes_;
    std::vector<Button> buttons_;
    std::vector<QPushButton*> buttonViews_;
    std::vector<STVTextBoxWithImage*> boxViews_;
};
