#pragma once

#include "pane/STVViewControllerBase.h"

class ILoginSignUpSwitcher;
class QButtonGroup;

// Asks a first-time user whether to create an account (choice 0) or log in (any other); Next
// shows the sign-up or the login screen.
class STVFirstStartViewController : public STVViewControllerBase {
  public:
    void setDelegate(ILoginSignUpSwitcher* delegate) { delegate_ = delegate; }
    QButtonGroup* radioGroup() const { return radioGroup_; }

    void nextButtonHandler();
    double preferedHeight() const override { return 269; }

  protected:
    std::unique_ptr<QWidget> loadView() override;

  private:
    ILoginSignUpSwitcher* delegate_ = nullptr;
    QButtonGroup* radioGroup_ = nullptr;
};
