/*
 * Builds the login form in code, keeps its controls in step with the connector's status and hands
 * the typed e-mail and password to the connector. Making the view starts the observation, which
 * lasts until destruction; a status notification then leads to updateUIState, an error
 * notification to an alert sheet. Edits pass through controlTextDidChange, which cleans the fields
 * before the button state is worked out. The raw widget pointers are null until loadView has run,
 * so code that can run earlier checks them or calls view() first.
 */
#include "pane/STVLoginViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "pane/IUserConnector.h"
#include "pane/STVAlert.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVErrorTool.h"
#include "pane/STVPaneLinks.h"
#include "pane/STVTextFieldWithHandCursor.h"
#include "platform/Value.h"

namespace {

const QString kForbiddenChars = QStringLiteral("|\\/");

}  // namespace

STVLoginViewController::STVLoginViewController() = default;

STVLoginViewController::~STVLoginViewController() {
    stopToObserveUserConnectorNotifications();
}

std::unique_ptr<QWidget> STVLoginViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    // The layouts hand the widgets added to them to the view as parent, so the plain new calls
    // here need no delete.
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(60, 24, 60, 20);
    auto* title = new QLabel("Log in to your Stovari account");
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addSpacing(12);

    auto* form = new QFormLayout;
    loginText_ = new QLineEdit;
    loginText_->setPlaceholderText("name@example.com");
    passwordText_ = new QLineEdit;
    passwordText_->setEchoMode(QLineEdit::Password);
    form->addRow("E-mail:", loginText_);
    form->addRow("Password:", passwordText_);
    layout->addLayout(form);

    auto* actions = new QHBoxLayout;
    recoveryPasswordButton_ = new STVTextFieldWithHandCursor("Forgot your password?");
    actions->addWidget(recoveryPasswordButton_);
    actions->addStretch();
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(80);
    loginActivityIndicator_ = spinner;
    actions->addWidget(spinner);
    loginButton_ = new QPushButton("Log In");
    loginButton_->setDefault(true);
    loginButton_->setAutoDefault(true);
    actions->addWidget(loginButton_);
    layout->addLayout(actions);
    layout->addStretch();

    auto* signUpRow = new QHBoxLayout;
    signUpRow->addWidget(new QLabel("No account yet?"));
    signUpButton_ = new STVTextFieldWithHandCursor("Sign up for Stovari");
    signUpRow->addWidget(signUpButton_);
    signUpRow->addStretch();
    layout->addLayout(signUpRow);

    // textEdited fires for the user's edits only, not for setText, so controlTextDidChange can
    // rewrite a field without calling itself again.
    QObject::connect(loginText_, &QLineEdit::textEdited, [this] { controlTextDidChange(); });
    QObject::connect(passwordText_, &QLineEdit::textEdited, [this] { controlTextDidChange(); });
    QObject::connect(loginButton_, &QPushButton::clicked, [this] { loginButtonHandler(); });
    // Return in a field does not go through the button, so its enabled state is checked here;
    // otherwise an incomplete form or a second login could be sent.
    QObject::connect(loginText_, &QLineEdit::returnPressed, [this] {
        if (loginButton_->isEnabled()) loginButtonHandler();
    });
    QObject::connect(passwordText_, &QLineEdit::returnPressed, [this] {
        if (loginButton_->isEnabled()) loginButtonHandler();
    });
    return view;
}

void STVLoginViewController::awakeFromNib() {
    startToObserveUserConnectorNotifications();
    updateUIState();
    recoveryPasswordButton_->setLink(STVPaneLinks::passwordResetPage());
    signUpButton_->setAction(
        [this](STVTextFieldWithHandCursor&) { facade().openURL(STVPaneLinks::signUpPage()); });
    // Focus waits half a second after the view is made. A new timer stored in focusTimer_ replaces
    // this one, so an activation in the meantime brings the focus forward.
    focusTimer_ = facade().mainQueue().schedule(std::chrono::milliseconds(500), {},
                                                [this] { focusLoginWindowSelector(); });
}

void STVLoginViewController::becomeActive() {
    focusTimer_ = facade().mainQueue().schedule({}, {}, [this] { focusLoginWindowSelector(); });
}

void STVLoginViewController::prepareToReuse() {
    view();
    // A missing stored value empties the field. setText emits no textEdited, so the button state
    // needs the explicit updateUIState below.
    loginText_->setText(QString::fromStdString(userConnector()->lastLoginEmail().value_or("")));
    passwordText_->setText(QString::fromStdString(userConnector()->lastPassword().value_or("")));
    updateUIState();
}

void STVLoginViewController::loginButtonHandler() {
    // Spaces are taken out of the copy that is sent, while the field keeps them: "a b@c" goes out
    // as "ab@c". The password is sent unchanged, since a space may belong to it.
    QString email = loginText_->text();
    email.remove(QLatin1Char(' '));
    userConnector()->loginWithEmail(email.toStdString(), passwordText_->text().toStdString());
}

void STVLoginViewController::focusLoginWindowSelector() {
    focusTimer_.reset();
    if (!loginText_->isEnabled()) return;
    loginText_->setFocus();
    loginText_->selectAll();
    loginText_->setCursorPosition(static_cast<int>(loginText_->text().size()));
}

// Copies the kept characters in order, so "a/b|c" becomes "abc". `caret` may be null when only the
// text matters.
QString STVLoginViewController::withoutForbiddenCharacters(const QString& text, int* caret) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (kForbiddenChars.contains(text[i])) {
            // Only what stood before the caret moves it.
            if (caret && i < *caret) --*caret;
        } else {
            result.append(text[i]);
        }
    }
    return result;
}

void STVLoginViewController::controlTextDidChange() {
    int caret = loginText_->cursorPosition();
    // Filtering comes before the length limit, so refused characters use up no room: 257 units
    // with one "/" among them become 256 and nothing is cut.
    QString email = withoutForbiddenCharacters(loginText_->text(), &caret);
    if (email.size() > kMaximumLength) email.truncate(kMaximumLength);
    // The field is written only when its text really changed, because setText moves the caret to
    // the end and clears the undo history. The caret is then put back, but no further than the end
    // of the new text.
    if (email != loginText_->text()) {
        loginText_->setText(email);
        loginText_->setCursorPosition(std::min(caret, static_cast<int>(email.size())));
    }
    QString password = passwordText_->text();
    if (password.size() > kMaximumLength) {
        // Read before setText moves it. After pasting 300 units with the caret at 300, 256 units
        // remain and the caret goes to 256.
        int passwordCaret = passwordText_->cursorPosition();
        password.truncate(kMaximumLength);
        passwordText_->setText(password);
        passwordText_->setCursorPosition(std::min(passwordCaret, kMaximumLength));
    }
    updateUIState();
}

// Asks only that both fields hold something; the form of the e-mail address is not checked. Before
// the view exists the answer is false.
bool STVLoginViewController::isLoginAndPasswordValuesValid() const {
    return loginText_ && passwordText_ && !loginText_->text().isEmpty() &&
           !passwordText_->text().isEmpty();
}

void STVLoginViewController::updateUIState() {
    if (!loginText_) return;
    bool loggingIn = userConnector()->status() == kUserConnectorStatusLoggingIn;
    loginText_->setEnabled(!loggingIn);
    passwordText_->setEnabled(!loggingIn);
    loginButton_->setEnabled(!loggingIn && isLoginAndPasswordValuesValid());
    signUpButton_->setEnabled(!loggingIn);
    // The spinner keeps its room while hidden, so the button does not move.
    QSizePolicy policy = loginActivityIndicator_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    loginActivityIndicator_->setSizePolicy(policy);
    loginActivityIndicator_->setVisible(loggingIn);
}

void STVLoginViewController::startToObserveUserConnectorNotifications() {
    const IUserConnector* connector = userConnector();
    // Passing the connector limits the observation to that object's notifications. Only two names
    // are registered, so the else branch below can only be a login error.
    observation_.start(
        {kIUserConnectorStatusChangedNotification, kIUserConnectorLoginErrorNotification},
        connector, [this](const platform::Notification& notification) {
            if (notification.name == kIUserConnectorStatusChangedNotification) {
                updateUIState();
            } else {
                showLoginAlertForError(notification);
            }
        });
}

void STVLoginViewController::stopToObserveUserConnectorNotifications() {
    observation_.stop();
}

void STVLoginViewController::showLoginAlertForError(const platform::Notification& notification) {
    // Only while the form is on display.
    if (!loginButton_ || !loginButton_->isVisible()) return;
    // Stays empty when the notification carries no dictionary under the key; returnForError is
    // called all the same to fill in the texts.
    std::optional<STVError> error;
    if (notification.userInfo) {
        const platform::Value& value = (*notification.userInfo)[kIUserConnectorLoginErrorKey];
        if (value.asDictionary()) error = STVError::fromDictionary(value);
    }
    std::string message;
    std::string informative;
    STVErrorTool::returnForError(error, &message, &informative);
    STVAlert::beginSheet(loginButton_, STVAlert::Icon::kFailure, message, informative, {"OK"});
}
