// The login form: what it sends, when its button works, and what typing leaves in its fields.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "PaneFixture.h"
#include "pane/STVLoginViewController.h"

namespace {

using panetesting::PaneFixture;

class LoginScreenTest : public PaneFixture {
  protected:
    // The agent must serve its status before facade() connects to the bus, and facade() sets up
    // the shared services on its first call, so both come before the controller is made.
    void SetUp() override {
        startAgent(0);
        facade();
        login = std::make_unique<STVLoginViewController>();
        login->view()->show();
        login->prepareToReuse();
        login->activate();
    }
    // As a member of the derived class it is destroyed before the fixture's destructor runs, so
    // the form is gone when the fixture deletes the remaining windows and tears the facade down.
    std::unique_ptr<STVLoginViewController> login;
};

TEST_F(LoginScreenTest, TheButtonWorksOnlyWithBothFieldsAndNeverWhileLoggingIn) {
    struct Case {
        const char* email;
        const char* password;
        int32_t agentStatus;
        bool enabled;
    };
    // The rows run in order on one form, and the agent's status carries over from row to row. The
    // last row repeats the fourth after a login attempt, which shows that the button and the
    // fields come back to life.
    const Case cases[] = {
        {"", "", 0, false},           {"a@b.c", "", 0, false},       {"", "secret", 0, false},
        {"a@b.c", "secret", 0, true}, {"a@b.c", "secret", 1, false}, {"a@b.c", "secret", 0, true}};
    for (const Case& c : cases) {
        uint64_t status =
            c.agentStatus == 1 ? kUserConnectorStatusLoggingIn : kUserConnectorStatusLoggedOut;
        // The status is posted only when it differs from the connector's, and the wait inside
        // makes sure the form is checked after the connector has heard it.
        if (facade().configConnector().status() != status) {
            ASSERT_TRUE(agentStatusBecomes(c.agentStatus, status));
        }
        // setText does not count as an edit by the user in Qt, so the form's handler is called by
        // hand once both fields are filled.
        login->loginText()->setText(c.email);
        login->passwordText()->setText(c.password);
        login->controlTextDidChange();
        EXPECT_EQ(login->loginButton()->isEnabled(), c.enabled) << c.email << "/" << c.password;
        bool loggingIn = c.agentStatus == 1;
        EXPECT_EQ(login->loginText()->isEnabled(), !loggingIn);
        EXPECT_EQ(login->passwordText()->isEnabled(), !loggingIn);
        EXPECT_EQ(login->loginActivityIndicator()->isVisible(), loggingIn);
    }
}

TEST_F(LoginScreenTest, TheAddressIsSentWithoutSpacesAndThePasswordAsTyped) {
    login->loginText()->setText(" user @stovari.test ");
    login->passwordText()->setText(" pass word ");
    // This enables the button; click() does nothing on a disabled one, and no login would be sent.
    login->controlTextDidChange();
    login->loginButton()->click();
    // The call reaches the agent over the bus some time after the click. The assertion also guards
    // the [0] below against an empty list.
    ASSERT_TRUE(testsupport::eventually([&] { return !agent->calls("loginWithEmail").empty(); }));
    auto call = agent->calls("loginWithEmail")[0];
    EXPECT_EQ(*call[0].asText(), "user@stovari.test");
    EXPECT_EQ(*call[1].asText(), " pass word ");
}

TEST_F(LoginScreenTest, TypingDropsForbiddenCharactersWhereTheyStandAndKeepsTheCaret) {
    QLineEdit* email = login->loginText();
    email->setFocus();
    QTest::keyClicks(email, "ab|c\\d/");
    EXPECT_EQ(email->text(), "abcd");
    EXPECT_EQ(email->cursorPosition(), 4);
    // Letters outside ASCII stay.
    email->insert(QString::fromUtf8("é"));
    login->controlTextDidChange();
    // Typed in the middle: the caret stays where the user typed.
    email->setCursorPosition(2);
    // The slash makes "ab/cdé" with the caret at 3. Dropping it has to take the caret back to 2,
    // or the x typed next would land after the c.
    QTest::keyClicks(email, "/");
    EXPECT_EQ(email->text(), QString::fromUtf8("abcdé"));
    EXPECT_EQ(email->cursorPosition(), 2);
    QTest::keyClicks(email, "x");
    EXPECT_EQ(email->text(), QString::fromUtf8("abxcdé"));

    // A forbidden character after the caret does not move it.
    int caret = 1;
    EXPECT_EQ(STVLoginViewController::withoutForbiddenCharacters("a|b/c", &caret), "abc");
    EXPECT_EQ(caret, 1);
    // Each forbidden character dropped before the caret moves it back by one: | and / both stand
    // before 5, so it ends at 5 - 2 = 3.
    caret = 5;
    EXPECT_EQ(STVLoginViewController::withoutForbiddenCharacters("a|b/c", &caret), "abc");
    EXPECT_EQ(caret, 3);
}

TEST_F(LoginScreenTest, BothFieldsKeepTheirFirst256Units) {
    for (QLineEdit* field : {login->loginText(), login->passwordText()}) {
        field->setText(QString(300, QLatin1Char('a')));
        // The caret starts beyond the limit, so it has to be brought back to the end of the
        // shortened text.
        field->setCursorPosition(300);
        login->controlTextDidChange();
        EXPECT_EQ(field->text().size(), 256);
        EXPECT_EQ(field->cursorPosition(), 256);
    }
    // Characters outside the basic plane count as two units each.
    QString wide;
    // 200 characters of two units make 400 units, and the cut at 256 leaves 128 of them whole.
    for (int i = 0; i < 200; ++i) wide += QString::fromUtf8("\U0001F600");
    login->loginText()->setText(wide);
    login->controlTextDidChange();
    EXPECT_EQ(login->loginText()->text().size(), 256);
}

TEST_F(LoginScreenTest, ALoginErrorShowsAnAlertOnlyWhileTheFormIsOnDisplay) {
    STVError refused(kSTVClientErrorDomain, 1);
    // The notification carries the error as a dictionary nested under the login error key.
    platform::Value info =
        platform::Value::dictionary({{kIUserConnectorLoginErrorKey, refused.dictionary()}});
    agent->post(kIDaemonConnectionLoginErrorNotification, info);
    ASSERT_TRUE(queue.runUntil([&] { return !alerts().empty(); }));
    EXPECT_EQ(buttonTitles(alerts()[0]), std::vector<std::string>{"OK"});
    EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Critical);
    press(alerts()[0], "OK");
    // Lets Qt finish closing the first alert, so that the last check can fail only because of a
    // second one.
    QApplication::processEvents();
    login->view()->hide();
    agent->post(kIDaemonConnectionLoginErrorNotification, info);
    // Heard in order: once the status has changed, the error has been handled.
    ASSERT_TRUE(agentStatusBecomes(1, kUserConnectorStatusLoggingIn));
    EXPECT_TRUE(alerts().empty());
}

}  // namespace
