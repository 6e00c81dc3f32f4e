#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// The update tool's small window: a status line, a progress bar and a cancel button. The bar
// is indeterminate until a percentage arrives. Closing it asks `shouldClose` first.
class UpdaterWindow : public QWidget {
  public:
    explicit UpdaterWindow(QWidget* parent = nullptr);

    QLabel* progressBarMessage() const { return progressBarMessage_; }
    QProgressBar* progressBarIndicator() const { return progressBarIndicator_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    void setShouldClose(std::function<bool()> shouldClose) {
        shouldClose_ = std::move(shouldClose);
    }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* progressBarMessage_;
    QProgressBar* progressBarIndicator_;
    QPushButton* cancelButton_;
    std::function<bool()> shouldClose_;
};
