#pragma once

#include "pane/STVViewController.h"

class QProgressBar;

// The little sheet shown while a support archive is made: a turning spinner and its caption.
class STVCreatingSupportBundleProgressViewController : public STVViewController {
  public:
    QProgressBar* spinner() const { return spinner_; }

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    QProgressBar* spinner_ = nullptr;
};
