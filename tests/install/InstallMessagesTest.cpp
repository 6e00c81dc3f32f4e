/*
 * Checks the text passed between installer processes, and the setup engine's command line.
 * Messages are built by one side's functions and read back by the other's parser, so a change to
 * the quoting or the word order on either side shows up here. The command line is checked from a
 * table, with each row giving the arguments and the options they must produce.
 */
#include "install/InstallMessages.h"

#include <gtest/gtest.h>

#include "common/CommandParser.h"
#include "install/SetupEngineOptions.h"

using Words = std::vector<std::string>;

TEST(InstallMessagesTest, EachMessageSplitsIntoTheWordsItsReceiverDemands) {
    struct Case {
        std::string message;
        Words words;
    } cases[] = {
        {InstallMessages::setProgressMessage("Copying  files"),
         {"setProgressMessage", "Copying files", "YES\n"}},
        {InstallMessages::setProgressIndicator("45"), {"setProgressIndicator", "45", "YES\n"}},
        {InstallMessages::showInstallationCompleteMessage(),
         {"showInstallationCompleteMessage", "YES\n"}},
        {InstallMessages::setInstallationCompleteMessage("All is in place.", "Done"),
         {"setInstallationCompleteMessage", "All is in place.", "Done", "YES\n"}},
        // A quote of its own changes the word count, so the receiver ignores the message.
        {InstallMessages::setProgressMessage("Say \"hi\" now"),
         {"setProgressMessage", "Say hi", "now", "YES\n"}},
        {"a \"open group", {"a"}},
        {"\"", {""}},
        {"", {}},
    };
    // The newline stays part of the last word, and a run of spaces inside quotes shrinks to one.
    // Inner quotes split the text, giving four words where a progress message has three. A group
    // left open is dropped with its text, yet a lone quote yields one empty word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(CommandParser::parseCommandString(c.message), c.words);
    }
}

TEST(InstallMessagesTest, AlertsCarryQuotesAndSpacesUnchanged) {
    // Unlike the word messages above, an alert must bring its inner quotes back intact, so it is
    // read by its own function.
    InstallMessages::ErrorAlert alert{"File copy error", "Cannot copy file \"a b\" to \"/x\"",
                                      false};
    auto read = InstallMessages::readErrorAlert(InstallMessages::errorAlert(alert));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->label, alert.label);
    EXPECT_EQ(read->text, alert.text);
    EXPECT_FALSE(read->critical);
    // An ordinary message is not taken for an alert, so the reader returns nothing.
    EXPECT_FALSE(InstallMessages::readErrorAlert("setProgressIndicator 5 YES\n"));
    EXPECT_EQ(InstallMessages::readAnswer(InstallMessages::answerText(1)), 1);
    // Text that is no number gives no answer at all, rather than some default.
    EXPECT_FALSE(InstallMessages::readAnswer("yes"));
}

TEST(SetupEngineOptionsTest, ReadsTheCommandLineStrictly) {
    struct Case {
        std::vector<std::string> arguments;
        uid_t uid;
        std::string address;
        std::string port;
        bool silent;
        bool error;
    } cases[] = {
        {{"-realUserUID", "501", "-silentMode"}, 501, "nowhere", "nowhere", true, false},
        {{"-serverAddress", "inherited", "-serverPort", "0"}, 1000, "inherited", "0", false, false},
        {{"-silentMode", "false"}, 1000, "nowhere", "nowhere", false, false},
        {{"-silentMode", "true", "-serverPort", "7"}, 1000, "nowhere", "7", true, false},
        {{"-silentModeX", "-realUserUID"}, 1000, "nowhere", "nowhere", true, false},
        {{"-serverPort", "1", "-serverPort", "2"}, 1000, "nowhere", "2", false, false},
        // No digits, signs, spaces or the "no user" id ever become a user id (never root).
        {{"-realUserUID", "abc"}, 1000, "nowhere", "nowhere", false, true},
        {{"-realUserUID", "-1"}, 1000, "nowhere", "nowhere", false, true},
        {{"-realUserUID", " 5"}, 1000, "nowhere", "nowhere", false, true},
        {{"-realUserUID", "4294967295"}, 1000, "nowhere", "nowhere", false, true},
        {{"-realUserUID", "x", "-realUserUID", "0"}, 0, "nowhere", "nowhere", false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"SetupEngine"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(testing::PrintToString(arguments));
        // 1000 is the fallback user id, kept when the option is absent, lacks its value or has a
        // bad one. A later option replaces an earlier one: ports 1 then 2 give 2, and user id "x"
        // then "0" gives 0 with the error cleared. An option with extra letters still counts, as
        // -silentModeX turns silent mode on.
        auto options = SetupEngineOptions::parse(arguments, 1000);
        EXPECT_EQ(options.realUserUID, c.uid);
        EXPECT_EQ(options.serverAddress, c.address);
        EXPECT_EQ(options.serverPort, c.port);
        EXPECT_EQ(options.silentMode, c.silent);
        // Only the presence of an error is compared; its wording is printed when the check fails.
        EXPECT_EQ(!options.error.empty(), c.error) << options.error;
    }
}
