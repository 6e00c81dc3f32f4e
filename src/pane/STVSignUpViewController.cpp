/*
 * Builds the sign-up form in code and hands on what the user does with it. loadView creates the
 * widgets and keeps pointers to those needed later; awakeFromNib then gives the three link texts
 * their targets, so it has to run after loadView. The Sign Up button sends the field texts to the
 * user connector, and the login link asks the delegate to change screens. Nothing here waits for
 * the outcome of a sign-up or shows it.
 */
#include "pane/STVSignUpViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "pane/ILoginSignUpSwitcher.h"
#include "pane/IUserConnector.h"
#include "pane/STVPaneLinks.h"
#include "pane/STVTextFieldWithHandCursor.h"

// The labels, fields and buttons are created without a parent; they get one, and with it an owner,
// when their layout joins the view's. The returned view thus owns them, and the member pointers
// are good only while it lives.
std::unique_ptr<QWidget> STVSignUpViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(60, 20, 60, 16);
    auto* title = new QLabel("Create your Stovari account");
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* form = new QFormLayout;
    firstNameText_ = new QLineEdit;
    lastNameText_ = new QLineEdit;
    emailText_ = new QLineEdit;
    passwordText_ = new QLineEdit;
    passwordText_->setEchoMode(QLineEdit::Password);
    form->addRow("First name:", firstNameText_);
    form->addRow("Last name:", lastNameText_);
    form->addRow("E-mail:", emailText_);
    form->addRow("Password:", passwordText_);
    layout->addLayout(form);

    auto* agreement = new QHBoxLayout;
    signUpAgreementLabel_ = new QLabel("By signing up you agree to the");
    termsAndConditions_ = new STVTextFieldWithHandCursor("Terms and Conditions");
    privacyPolicy_ = new STVTextFieldWithHandCursor("Privacy Policy");
    agreement->addWidget(signUpAgreementLabel_);
    agreement->addWidget(termsAndConditions_);
    agreement->addWidget(new QLabel("and the"));
    agreement->addWidget(privacyPolicy_);
    agreement->addStretch();
    layout->addLayout(agreement);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QLabel("Already have an account?"));
    loginButton_ = new STVTextFieldWithHandCursor("Log in");
    buttons->addWidget(loginButton_);
    buttons->addStretch();
    auto* signUp = new QPushButton("Sign Up");
    signUp->setDefault(true);
    buttons->addWidget(signUp);
    layout->addLayout(buttons);
    // The lambda holds a bare this, so the controller has to outlive the button.
    QObject::connect(signUp, &QPushButton::clicked, [this] { signUpButtonHandler(); });
    return view;
}

void STVSignUpViewController::awakeFromNib() {
    termsAndConditions_->setLink(STVPaneLinks::termsURL());
    privacyPolicy_->setLink(STVPaneLinks::privacyURL());
    loginButton_->setAction([this](STVTextFieldWithHandCursor&) { showLoginController(); });
}

void STVSignUpViewController::signUpButtonHandler() {
    userConnector()->signUpWithFirstName(
        firstNameText_->text().toStdString(), lastNameText_->text().toStdString(),
        emailText_->text().toStdString(), passwordText_->text().toStdString());
}

void STVSignUpViewController::showLoginController() {
    // Without a delegate the click does nothing.
    if (delegate_) delegate_->showLogin();
}
