// The first-start screen and the sign-up form: when the window shows the first, where its two
// choices lead, and what the form hands to the agent.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "PaneFixture.h"
#include "pane/STVFirstStartViewController.h"
#include "pane/STVLoginViewController.h"
#include "pane/STVMainViewController.h"
#include "pane/STVPaneLinks.h"
#include "pane/STVSignUpViewController.h"
#include "pane/STVTextFieldWithHandCursor.h"

namespace {

using panetesting::PaneFixture;

// The window's screens where the first-start screen is wanted.
class FirstStartMainViewController : public STVMainViewController {
  public:
    FirstStartMainViewController() : STVMainViewController("") {}
    bool isNeedToShowFirstScreen() const override { return true; }
};

class FirstStartScreenTest : public PaneFixture {
  protected:
    STVMainViewController& open() {
        startAgent(0);
        facade();
        main = std::make_unique<FirstStartMainViewController>();
        main->view()->resize(668, 400);
        main->view()->show();
        main->activate();
        return *main;
    }
    static QPushButton* button(STVViewController& screen, const QString& title) {
        for (auto* button : screen.view()->findChildren<QPushButton*>())
            if (button->text() == title) return button;
        return nullptr;
    }
    // A person picks a choice and presses Next.
    void choose(int row) {
        STVFirstStartViewController& first = main->firstStartViewController();
        ASSERT_EQ(main->currentVisibleViewController(), &first);
        QApplication::processEvents();
        // On its round mark: the button is as wide as the screen, its text is not.
        QAbstractButton* choice = first.radioGroup()->button(row);
        QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(8, choice->height() / 2));
        ASSERT_TRUE(first.radioGroup()->button(row)->isChecked());
        QPushButton* next = button(first, "Next");
        ASSERT_NE(next, nullptr);
        QTest::mouseClick(next, Qt::LeftButton);
        finishHeightChange();
    }

    std::unique_ptr<STVMainViewController> main;
};

// Without the wish (the window's default) a logged-out user sees the login screen: MainScreenTest.
TEST_F(FirstStartScreenTest, WhenWantedALoggedOutUserSeesIt) {
    STVMainViewController& window = open();
    struct Case {
        int32_t agentStatus;
        uint64_t connectorStatus;
        STVViewController* screen;
    };
    const Case cases[] = {
        {0, kUserConnectorStatusLoggedOut, &window.firstStartViewController()},
        {1, kUserConnectorStatusLoggingIn, &window.loginViewController()},
        {2, kUserConnectorStatusLoggedIn, &window.contentController()},
        {0, kUserConnectorStatusLoggedOut, &window.firstStartViewController()},
    };
    for (const Case& c : cases) {
        if (facade().configConnector().status() != c.connectorStatus) {
            ASSERT_TRUE(agentStatusBecomes(c.agentStatus, c.connectorStatus));
        }
        EXPECT_EQ(window.currentVisibleViewController(), c.screen) << c.agentStatus;
        EXPECT_TRUE(c.screen->isActive()) << c.agentStatus;
    }
}

TEST_F(FirstStartScreenTest, TheFirstChoiceLeadsToTheSignUpFormTheOtherToTheLogin) {
    STVMainViewController& window = open();
    STVFirstStartViewController& first = window.firstStartViewController();
    EXPECT_TRUE(first.radioGroup()->button(0)->isChecked()) << "creating an account is offered";
    EXPECT_EQ(first.preferedHeight(), 269);

    choose(1);
    EXPECT_EQ(window.currentVisibleViewController(), &window.loginViewController());
    EXPECT_TRUE(window.loginViewController().isActive());
    EXPECT_FALSE(first.isActive());

    // The first-start screen comes back only with a later change of status to logged out.
    ASSERT_TRUE(agentStatusBecomes(1, kUserConnectorStatusLoggingIn));
    ASSERT_TRUE(agentStatusBecomes(0, kUserConnectorStatusLoggedOut));
    choose(0);
    STVSignUpViewController& signUp = window.signUpViewController();
    EXPECT_EQ(window.currentVisibleViewController(), &signUp);
    EXPECT_TRUE(signUp.isActive());
    EXPECT_EQ(signUp.preferedHeight(), 290);

    // The form's login link goes back to the login screen.
    signUp.loginButton()->click();
    EXPECT_EQ(window.currentVisibleViewController(), &window.loginViewController());
}

// Nothing is checked or trimmed here: an empty form goes to the agent as it is, and a typed one
// as typed.
TEST_F(FirstStartScreenTest, TheSignUpFormHandsItsFieldsToTheAgentAsTheyStand) {
    STVMainViewController& window = open();
    choose(0);
    STVSignUpViewController& signUp = window.signUpViewController();
    ASSERT_EQ(window.currentVisibleViewController(), &signUp);
    QPushButton* send = button(signUp, "Sign Up");
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(signUp.passwordText()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(signUp.termsAndConditions()->link(), STVPaneLinks::termsURL());
    EXPECT_EQ(signUp.privacyPolicy()->link(), STVPaneLinks::privacyURL());

    using Fields = std::vector<std::string>;
    const Fields forms[] = {{"", "", "", ""}, {" Ida ", "Bus", " ida@stovari.test", "pass word "}};
    for (const Fields& form : forms) {
        QLineEdit* fields[] = {signUp.firstNameText(), signUp.lastNameText(), signUp.emailText(),
                               signUp.passwordText()};
        for (size_t i = 0; i < 4; ++i) {
            fields[i]->clear();
            QTest::keyClicks(fields[i], QString::fromStdString(form[i]));
        }
        const size_t before = agent->calls("signUpWithFirstName").size();
        QTest::mouseClick(send, Qt::LeftButton);
        ASSERT_TRUE(testsupport::eventually(
            [&] { return agent->calls("signUpWithFirstName").size() == before + 1; }));
        Fields sent;
        const auto calls = agent->calls("signUpWithFirstName");
        for (const auto& value : calls.back())
            sent.push_back(value.asText() ? *value.asText() : "(not a text)");
        EXPECT_EQ(sent, form);
        // The form shows no result of its own.
        EXPECT_EQ(window.currentVisibleViewController(), &signUp);
    }
}

}  // namespace
