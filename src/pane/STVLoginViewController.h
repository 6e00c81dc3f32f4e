#pragma once

#include <QString>
#include <set>

#include "pane/STVViewControllerBase.h"
#include "platform/NotificationCenter.h"

class ILoginSignUpSwitcher;
class QLineEdit;
class QPushButton;
class QWidget;
class STVTextFieldWithHandCursor;

// The login form: e-mail and password go to the agent, which logs in. While it does (status 2)
// the form is locked and a spinner shows; the agent's login errors come as alerts while the form
// is on display. The e-mail field refuses "|", "\" and "/", and both fields keep at most 256
// UTF-16 units. Follows the connector from the moment its view is made.
class STVLoginViewController : public STVViewControllerBase {
  public:
    static constexpr int kMaximumLength = 256;

    STVLoginViewController();
    ~STVLoginViewController() override;

    void setDelegate(ILoginSignUpSwitcher* delegate) { delegate_ = delegate; }

    void becomeActive() override;
    void prepareToReuse() override;
    double preferedHeight() const override { return 263; }

    void loginButtonHandler();
    void updateUIState();
    bool isLoginAndPasswordValuesValid() const;
    void focusLoginWindowSelector();
    // Filters and limits the fields after an edit.
    void controlTextDidChange();

    QLineEdit* loginText() const { return loginText_; }
    QLineEdit* passwordText() const { return passwordText_; }
    QPushButton* loginButton() const { return loginButton_; }
    QWidget* loginActivityIndicator() const { return loginActivityIndicator_; }
    STVTextFieldWithHandCursor* signUpButton() const { return signUpButton_; }
    STVTextFieldWithHandCursor* recoveryPasswordButton() const { return recoveryPasswordButton_; }

    // The e-mail text without the forbidden characters, and where a caret at `caret` stands
    // after their removal.
    static QString withoutForbiddenCharacters(const QString& text, int* caret);

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    void showLoginAlertForError(const platform::Notification& notification);
    void startToObserveUserConnectorNotifications();
    void stopToObserveUserConnectorNotifications();

    QLineEdit* loginText_ = nullptr;
    QLineEdit* passwordText_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QWidget* loginActivityIndicator_ = nullptr;
    ILoginSignUpSwitcher* delegate_ = nullptr;
    STVTextFieldWithHandCursor* signUpButton_ = nullptr;
    STVTextFieldWithHandCursor* recoveryPasswordButton_ = nullptr;
    platform::NotificationCenter::Observation observation_;
    std::unique_ptr<MainQueue::Timer> focusTimer_;
};
