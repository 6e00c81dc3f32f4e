/*
 * Drives an AccountInfoKeeper with fake connectors and a queue whose time moves only when a test
 * advances it, so no agent and no real waiting is needed. A test changes the fakes' fields, then
 * lets the keeper read them again through start, updateInfo, recalculate, the passing of time or a
 * posted notification. The account comes from the user connector, the sizes from its common info,
 * and the waiting or failed states from the device connector. What is checked is the texts, byte
 * counts and colours the keeper then offers, and what it announces.
 */
#include "pane/AccountInfoKeeper.h"

#include <gtest/gtest.h>

#include "FakeConnectors.h"
#include "pane/DesktopServices.h"
#include "support/ManualMainQueue.h"

namespace {

using namespace std::chrono_literals;
using panetesting::FakeDeviceConnector;
using panetesting::FakeUserConnector;

// A binary gigabyte, 1073741824 bytes, which the keeper writes as "1.00 GB"; half of it becomes
// "512.00 MB".
constexpr int64_t kGB = int64_t{1} << 30;

STVAccountInfo account(int64_t planSizeGB) {
    return STVAccountInfo("Bus", "Ida", "ida@stovari.test",
                          STVAccountInfo::Date(std::chrono::hours(24 * 365 * 40)), false, false,
                          planSizeGB, "account-7");
}

// No value makes common info that exists but has no stored size, which is a different case from
// having no common info at all.
std::shared_ptr<STVCommonInfo> storing(std::optional<int64_t> bytes) {
    auto info = std::make_shared<STVCommonInfo>();
    info->setTotalStorageSize(bytes);
    return info;
}

class AccountInfoKeeperTest : public testing::Test {
  protected:
    // Ignores the date and numbers the calls, so a second formatting of the same date can be told
    // from the first.
    std::string dateText(STVAccountInfo::Date) { return "date " + std::to_string(++datesWritten); }

    testsupport::ManualMainQueue queue;
    FakeUserConnector user;
    FakeDeviceConnector device;
    int datesWritten = 0;
    // Declared last because it is built from the members above and its callback uses datesWritten;
    // it is therefore also destroyed before them.
    AccountInfoKeeper keeper{&user, &device, queue,
                             [this](STVAccountInfo::Date date) { return dateText(date); }};
};

TEST_F(AccountInfoKeeperTest, SizesSayLoadingUntilTheFirstRecalculationAndFollowEvery2s) {
    user.account = account(2);
    user.common = storing(kGB);
    keeper.start();
    EXPECT_EQ(keeper.selectedSize(), "Loading");
    EXPECT_EQ(keeper.remainingSize(), "Loading");
    EXPECT_EQ(keeper.totalToBackupSizeForDeviceWithID("disk"), std::nullopt);
    // The first recalculation comes 4 s after the start: 3999 ms are not enough, and 1 ms more is.
    queue.advance(3999ms);
    EXPECT_EQ(keeper.selectedSize(), "Loading");
    queue.advance(1ms);
    EXPECT_EQ(keeper.selectedSize(), "1.00 GB");
    // The plan's 2 GB less the 1 GB stored.
    EXPECT_EQ(keeper.remainingSize(), "1.00 GB");

    user.common = storing(kGB / 2);
    user.common->setDeviceLocalIdToTotalToBackupSizeMapping(
        std::map<std::string, int64_t>{{"disk", 4096}});
    // The next recalculation is due 2 s after the first, at 6000 ms on the queue's clock; this
    // stops at 5999.
    queue.advance(1999ms);
    EXPECT_EQ(keeper.selectedSize(), "1.00 GB");
    queue.advance(1ms);
    EXPECT_EQ(keeper.selectedSize(), "512.00 MB");
    EXPECT_EQ(keeper.totalToBackupSizeForDeviceWithID("disk"), 4096);
    EXPECT_EQ(keeper.totalToBackupSizeForDeviceWithID("other"), std::nullopt);
    EXPECT_EQ(keeper.totalToBackupSizeForDeviceWithID(std::nullopt), std::nullopt);

    // A second start only resets the texts; one stop ends the recalculation for everyone.
    keeper.start();
    EXPECT_EQ(keeper.selectedSize(), "Loading");
    // The running 2 s rhythm goes on: the sizes are back at 8 s, not 4 s after the second start.
    queue.advance(2s);
    EXPECT_EQ(keeper.selectedSize(), "512.00 MB");
    keeper.stop();
    // A new size, so that any recalculation during the next minute would show as "1.00 GB".
    user.common = storing(kGB);
    queue.advance(1min);
    EXPECT_EQ(keeper.selectedSize(), "512.00 MB");
}

TEST_F(AccountInfoKeeperTest, SizeTextsAndColours) {
    struct Case {
        const char* what;
        bool agentTotals;
        std::optional<int64_t> stored;
        uint64_t configuringStatus;
        const char* selected;
        const char* remaining;
        int64_t remainingBytes;
        Color color;
    };
    // The plan is 2 GB throughout. With 3 GB stored the remaining bytes are 2 - 3 = -1 GB, while
    // the text stops at "0 bytes" and both colours turn red. While the user is awaited or the
    // start has failed, sizes of zero are shown as "-": both when nothing is stored, only the
    // remaining one when the plan is full. Without a known stored size the selected text is empty
    // and the whole plan counts as remaining.
    const Case cases[] = {
        {"within the plan", true, kGB, 0, "1.00 GB", "1.00 GB", kGB, kBlackColor},
        {"over the plan", true, 3 * kGB, 0, "3.00 GB", "0 bytes", -kGB, kRedColor},
        {"nothing stored", true, 0, 0, "0 bytes", "2.00 GB", 2 * kGB, kBlackColor},
        {"waiting, nothing stored", true, 0, kConfiguringStatusWaitsForUser, "-", "-", 0,
         kBlackColor},
        {"start failed, nothing stored", true, 0,
         kConfiguringStatusStartFailed | kConfiguringStatusRegistryNotReady, "-", "-", 0,
         kBlackColor},
        {"waiting, some stored", true, kGB, kConfiguringStatusWaitsForUser, "1.00 GB", "1.00 GB",
         kGB, kBlackColor},
        {"waiting, the plan full", true, 2 * kGB, kConfiguringStatusWaitsForUser, "2.00 GB", "-", 0,
         kBlackColor},
        {"busy is no reason to hide", true, 0, kConfiguringStatusBusy, "0 bytes", "2.00 GB",
         2 * kGB, kBlackColor},
        {"no agent", false, std::nullopt, 0, "", "2.00 GB", 2 * kGB, kBlackColor},
        {"totals without a stored size", true, std::nullopt, 0, "", "2.00 GB", 2 * kGB,
         kBlackColor},
    };
    user.account = account(2);
    // Reads the account without start, so no timer runs and each case is worked out only by its
    // own recalculate.
    keeper.updateInfo();
    for (const Case& c : cases) {
        user.common = c.agentTotals ? storing(c.stored) : nullptr;
        device.configuringStatus = c.configuringStatus;
        keeper.recalculate();
        EXPECT_EQ(keeper.selectedSize(), c.selected) << c.what;
        EXPECT_EQ(keeper.remainingSize(), c.remaining) << c.what;
        EXPECT_EQ(keeper.remainingSizeInBytes(), c.remainingBytes) << c.what;
        EXPECT_EQ(keeper.selectedSizeColor(), c.color) << c.what;
        EXPECT_EQ(keeper.remainingSizeColor(), c.color) << c.what;
    }
}

TEST_F(AccountInfoKeeperTest, TheAccountIsReadAgainWhenTheConnectorAnnouncesAChange) {
    keeper.start();
    EXPECT_EQ(keeper.planSize(), "-");
    EXPECT_EQ(keeper.email(), "");
    EXPECT_EQ(keeper.accountId(), "");
    EXPECT_EQ(keeper.formatedDate(), "");

    // Setting the account alone tells the keeper nothing; it keeps its old texts until its own
    // connector posts the news.
    user.account = account(500);
    auto& center = platform::NotificationCenter::defaultCenter();
    // Another connector's news is not ours.
    FakeUserConnector other;
    // The sender is given as an IUserConnector pointer, the type the keeper holds. In a class with
    // several bases, the address can differ from one base to another.
    center.post(kIUserConnectorAccountInfoChangedNotification,
                static_cast<const IUserConnector*>(&other));
    EXPECT_EQ(keeper.email(), "");
    center.post(kIUserConnectorAccountInfoChangedNotification,
                static_cast<const IUserConnector*>(&user));
    EXPECT_EQ(keeper.email(), "ida@stovari.test");
    EXPECT_EQ(keeper.accountId(), "account-7");
    EXPECT_EQ(keeper.planSize(), "500 GB");
    EXPECT_EQ(keeper.planSizeInBytes(), 500 * kGB);
    EXPECT_EQ(keeper.formatedDate(), "date 1");

    // The desktop's date format changed: the date is written again at once.
    center.post(kUserDefaultsDidChangeNotification);
    EXPECT_EQ(keeper.formatedDate(), "date 2");

    keeper.stop();
    // After stop the news must go unheard, so the plan stays at 500 GB although the account now
    // says 1.
    user.account = account(1);
    center.post(kIUserConnectorAccountInfoChangedNotification,
                static_cast<const IUserConnector*>(&user));
    EXPECT_EQ(keeper.planSize(), "500 GB");
}

TEST_F(AccountInfoKeeperTest, ConfiguringInProgressIsAnnouncedOnlyWhenItChanges) {
    int announced = 0;
    platform::NotificationCenter::Observation observation;
    observation.start({kAccountInfoKeeperConfiguringInProgressKey}, &keeper,
                      [&](const platform::Notification&) { ++announced; });
    user.common = storing(0);
    // The state goes from not configuring to not configuring, which is no change and so no news.
    keeper.recalculate();
    EXPECT_EQ(announced, 0);
    user.common->setIsConfiguring(true);
    keeper.recalculate();
    // The second call finds the same state again and must stay silent, which keeps the count at 1.
    keeper.recalculate();
    EXPECT_TRUE(keeper.configuringInProgress());
    EXPECT_EQ(announced, 1);
    // No agent: nothing is being configured.
    user.common = nullptr;
    keeper.recalculate();
    EXPECT_FALSE(keeper.configuringInProgress());
    EXPECT_EQ(announced, 2);
}

}  // namespace
