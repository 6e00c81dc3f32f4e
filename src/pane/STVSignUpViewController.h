/*
 * Holds the sign-up screen's widgets as plain pointers into a view that owns them, and hands them
 * out through getters.
 */
#pragma once

#include "pane/STVViewControllerBase.h"

class ILoginSignUpSwitcher;
class QLabel;
class QLineEdit;
class STVTextFieldWithHandCursor;

// The sign-up form: the four fields go to the agent exactly as typed. Links open the terms and
// the privacy policy, and lead back to the login screen.
class STVSignUpViewController : public STVViewControllerBase {
  public:
    // Not owned: the switcher has to outlive this controller or be replaced by null, which
    // showLoginController takes as nobody to ask.
    void setDelegate(ILoginSignUpSwitcher* delegate) { delegate_ = delegate; }

    void signUpButtonHandler();
    void showLoginController();
    // A fixed height that does not follow the content, so a row added in loadView may need a
    // larger number here.
    double preferedHeight() const override { return 290; }

    // Like the getters below, this gives null until loadView has run.
    QLineEdit* firstNameText() const { return firstNameText_; }
    QLineEdit* lastNameText() const { return lastNameText_; }
    QLineEdit* emailText() const { return emailText_; }
    QLineEdit* passwordText() const { return passwordText_; }
    STVTextFieldWithHandCursor* loginButton() const { return loginButton_; }
    STVTextFieldWithHandCursor* termsAndConditions() const { return termsAndConditions_; }
    STVTextFieldWithHandCursor* privacyPolicy() const { return privacyPolicy_; }

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    ILoginSignUpSwitcher* delegate_ = nullptr;
    QLabel* signUpAgreementLabel_ = nullptr;
    QLineEdit* firstNameText_ = nullptr;
    QLineEdit* lastNameText_ = nullptr;
    QLineEdit* emailText_ = nullptr;
    QLineEdit* passwordText_ = nullptr;
    STVTextFieldWithHandCursor* loginButton_ = nullptr;
    STVTextFieldWithHandCursor* termsAndConditions_ = nullptr;
    STVTextFieldWithHandCursor* privacyPolicy_ = nullptr;
};
