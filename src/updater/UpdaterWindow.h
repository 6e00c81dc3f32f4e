#pragma once

#include <QWidget>
#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

// The update tool's small window: a status line, a progress bar and a cancel button. The bar
// is indeterminate until a percentage arrives, and stops when the update fails. Closing it asks
// `shouldClose` first.
class UpdaterWindow : public QWidget {
  public:
    explicit UpdaterWindow(QWidget* parent = nullptr);

    QLabel* progressBarMessage() const { return progressBarMessage_; }
    QProgressBar* progressBarIndicator() const { return progressBarIndicator_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    // The status line says what went wrong, and the bar stops where it stood (empty when it had
    // no figure).
    void showFailure(const std::string& sentence);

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
