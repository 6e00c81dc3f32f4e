// The status line of the tabs, and the status tab's figures.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>

#include "PaneFixture.h"
#include "connector/STVCommonInfo.h"
#include "pane/DataStatusViewController.h"
#include "pane/STVStatusField.h"
#include "pane/ViewControllerWithStatus.h"

namespace {

using namespace std::chrono_literals;
using panetesting::PaneFixture;

// The manual queue supplies the field's clock, so the two seconds pass only through advance() and
// the test never really waits.
TEST(STVStatusFieldTest, ReadyFlashesForTwoSecondsUnlessAnotherStatusComesFirst) {
    panetesting::ensureApplication();
    testsupport::ManualMainQueue queue;
    STVStatusField field(queue);
    field.setCurrentStatus(STVStatusField::kReady);
    // Setting the value the field already holds is no change, so no text appears and no flash
    // begins.
    EXPECT_EQ(field.shownText(), "") << "a new field holds 0 already";

    field.setCurrentStatus(STVStatusField::kConfiguringBackup);
    EXPECT_EQ(field.shownText(), "Status: Configuring Backup...");
    field.setCurrentStatus(STVStatusField::kReady);
    EXPECT_EQ(field.shownText(), "Status: Ready");
    // The two steps straddle the limit: at 1900 ms the text still shows, and the last 100 ms
    // complete the two seconds and clear it.
    queue.advance(1900ms);
    EXPECT_EQ(field.shownText(), "Status: Ready");
    queue.advance(100ms);
    EXPECT_EQ(field.shownText(), "");

    // Ready starts a flash here, and one second into it another status arrives. Running on for
    // five more seconds passes the moment at which the flash would have ended, so a leftover
    // clearing would wipe the newer text and fail the last check.
    field.setCurrentStatus(STVStatusField::kOffline);
    field.setCurrentStatus(STVStatusField::kReady);
    queue.advance(1s);
    field.setCurrentStatus(STVStatusField::kConfiguringBackup);
    queue.advance(5s);
    EXPECT_EQ(field.shownText(), "Status: Configuring Backup...");
}

// The status comes from two sources, the agent's bits and the keeper's own flag, and this table
// fixes which one decides when they disagree.
TEST(ViewControllerWithStatusTest, OfflineWhileConfiguringWinsOverTheKeepersFlag) {
    struct Case {
        uint64_t bits;
        bool keeper;
        int32_t status;
    };
    // Offline needs 0x10 and 0x01 together: 0x10 alone gives Ready, and 0x01 alone gives
    // Configuring Backup. With no bits set the keeper's flag is enough for Configuring Backup,
    // while 0x02 without the flag stays Ready.
    const Case cases[] = {
        {0x11, true, STVStatusField::kOffline},
        {0x11, false, STVStatusField::kOffline},
        {0x10, false, STVStatusField::kReady},
        {0x01, false, STVStatusField::kConfiguringBackup},
        {0, true, STVStatusField::kConfiguringBackup},
        {0x02, false, STVStatusField::kReady},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ViewControllerWithStatus::statusForConfiguring(c.bits, c.keeper), c.status)
            << c.bits << " " << c.keeper;
}

TEST(DataStatusFormatsTest, CountsSizesAndTheSentence) {
    panetesting::ensureApplication();
    // Zero, negative and absent counts share the dash, so a row without figures never shows a bare
    // 0.
    EXPECT_EQ(DataStatusViewController::checkNullFiles(0), "-");
    EXPECT_EQ(DataStatusViewController::checkNullFiles(-3), "-");
    EXPECT_EQ(DataStatusViewController::checkNullFiles(std::nullopt), "-");
    EXPECT_EQ(DataStatusViewController::checkNullSize(0), "-");
    // Units are powers of 1024: 1610612736 / 2^30 gives 1.50 GB. KB is the smallest unit, so 512
    // bytes become 0.50 KB and a single byte rounds down to 0.00 KB instead of turning into the
    // dash kept for zero.
    const std::pair<int64_t, const char*> sizes[] = {{1610612736, "1.50 GB"},
                                                     {512, "0.50 KB"},
                                                     {int64_t{1} << 40, "1.00 TB"},
                                                     {1, "0.00 KB"},
                                                     {3 * (int64_t{1} << 40), "3.00 TB"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(DataStatusViewController::checkNullSize(bytes), text) << bytes;
    // The percentage is cut, not rounded, so 42.9 reads 42. Only a count of exactly 1 takes the
    // singular "file"; 0 takes the plural.
    EXPECT_EQ(DataStatusViewController::progressSentence(42.9, 0),
              "Backup 42% complete, 0 files left");
    EXPECT_EQ(DataStatusViewController::progressSentence(10, 1),
              "Backup 10% complete, 1 file left");
    EXPECT_EQ(DataStatusViewController::progressSentence(10, 2),
              "Backup 10% complete, 2 files left");
    // A percentage above 100 is capped, and an absent count reads as 0 files.
    EXPECT_EQ(DataStatusViewController::progressSentence(140, std::nullopt),
              "Backup 100% complete, 0 files left");
}

class DataStatusTabTest : public PaneFixture {};

TEST_F(DataStatusTabTest, TheTabShowsTheAgentsTotalsAndRefreshesEveryThreeSeconds) {
    startAgent(2);
    // Completed and remaining add up to the total in files (4 + 6 = 10) and in GB alike. The
    // answer has to be scripted before activate(), because the first figures are checked with no
    // time advanced.
    STVCommonInfo totals;
    totals.setTotalToBackup(10);
    totals.setTotalToBackupSize(int64_t{10} << 30);
    totals.setCompleted(4);
    totals.setCompletedSize(int64_t{4} << 30);
    totals.setRemaining(6);
    totals.setRemainingSize(int64_t{6} << 30);
    // Nothing stored yet: the completed row shows "-" whatever the agent says.
    agent->answer("commonInfo", {totals.dictionaryRepresentation()});
    facade();
    DataStatusViewController tab;
    tab.view()->show();
    tab.activate();
    EXPECT_EQ(tab.countField(DataStatusViewController::kRemaining)->text(), "6");
    EXPECT_EQ(tab.sizeField(DataStatusViewController::kToBackUp)->text(), "10.00 GB");
    EXPECT_EQ(tab.countField(DataStatusViewController::kCompleted)->text(), "-");
    EXPECT_EQ(tab.countField(DataStatusViewController::kDeleted)->text(), "-");
    // Four of ten files and 4 of 10 GB both give 40, so this check holds whichever ratio the tab
    // takes.
    EXPECT_EQ(tab.progress()->value(), 40);
    EXPECT_EQ(tab.backupPercentageText()->text(), "Backup 40% complete, 6 files left");

    // Changing the scripted answer tells the tab nothing. It sees the stored files at its next
    // refresh: not after two seconds, but once the third has passed.
    totals.setTotalStorage(4);
    totals.setTotalStorageSize(int64_t{4} << 30);
    agent->answer("commonInfo", {totals.dictionaryRepresentation()});
    queue.advance(2s);
    EXPECT_EQ(tab.countField(DataStatusViewController::kCompleted)->text(), "-");
    queue.advance(1s);
    EXPECT_EQ(tab.countField(DataStatusViewController::kCompleted)->text(), "4");
    EXPECT_EQ(tab.sizeField(DataStatusViewController::kTotalStorage)->text(), "4.00 GB");

    tab.deactivate();
    EXPECT_FALSE(tab.isRefreshing());
    // The count is taken after deactivate(), so the ten seconds that follow, room for three
    // refreshes, must not add a call.
    size_t calls = agent->calls("commonInfo").size();
    queue.advance(10s);
    EXPECT_EQ(agent->calls("commonInfo").size(), calls);
}

// Just after a login the agent has no figures yet (it answers none): the tab shows no
// percentage until the first ones arrive.
TEST_F(DataStatusTabTest, NoPercentageBeforeTheAgentsFirstFigures) {
    startAgent(2);
    agent->answer("commonInfo", {platform::Value()});
    facade();
    DataStatusViewController tab;
    tab.view()->show();
    tab.activate();
    EXPECT_EQ(tab.backupPercentageText()->text(), "");
    EXPECT_EQ(tab.progress()->value(), 0);
    EXPECT_EQ(tab.countField(DataStatusViewController::kRemaining)->text(), "-");

    // Completed stays unset, so the tab must now say 0%, which differs from the empty text shown
    // while there were no figures at all.
    STVCommonInfo totals;
    totals.setTotalToBackup(2);
    totals.setTotalToBackupSize(int64_t{2} << 30);
    totals.setRemaining(2);
    totals.setRemainingSize(int64_t{2} << 30);
    agent->answer("commonInfo", {totals.dictionaryRepresentation()});
    queue.advance(DataStatusViewController::kRefreshInterval);
    EXPECT_EQ(tab.backupPercentageText()->text(), "Backup 0% complete, 2 files left");
}

}  // namespace
