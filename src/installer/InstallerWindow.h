#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

// The installer's one window: the product's features, a status line, a progress bar and a
// cancel button. Its close button does nothing, so an installation cannot be left that way;
// once the application may quit (the installation ended, or Cancel), the window lets itself be
// closed, as quitting the application closes every window first.
class InstallerWindow : public QWidget {
  public:
    explicit InstallerWindow(QWidget* parent = nullptr);

    QTextEdit* installerTextView() const { return installerTextView_; }
    QLabel* progressMessageUI() const { return progressMessageUI_; }
    QProgressBar* progressIndicatorUI() const { return progressIndicatorUI_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    // The feature list: the heading in bold with more space below it, then one line a feature.
    void fillFeatureList();

    void setClosable(bool closable) { closable_ = closable; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QTextEdit* installerTextView_;
    QLabel* progressMessageUI_;
    QProgressBar* progressIndicatorUI_;
    QPushButton* cancelButton_;
    bool closable_ = false;
};
