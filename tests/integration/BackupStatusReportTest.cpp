// The backup status report of a logged-in client against the local test service, in virtual
// time: the test moves the clock to each cycle.
#include "agent/client/STVBackupStatusManager.h"

#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "LoginFixture.h"
#include "agent/client/STVReachability.h"
#include "agent/client/STVRemoteBackupStatusRepository.h"
#include "platform/ManualScheduler.h"

using service_testing::runUntil;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Login and requests go to the real test service, while the report's timers hang on clock_. A test
// therefore advances virtual time to a cycle and then runs the main loop until the answers are in.
class BackupStatusReportTest : public login_testing::LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        manager = makeManager();
        login();
        ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
        // The report shares ownership of the client manager, so it moves out of the base fixture's
        // `manager`, which is empty from here on.
        clientManager_ = std::shared_ptr<STVClientManager>(std::move(manager));
        reachability_ = std::make_unique<STVReachability>(platform::RunLoop::main());
        ASSERT_TRUE(runUntil([&] { return reachability_->isServersEverWasReachable(); }));
    }
    // The report goes first because it was given a raw pointer to reachability_. The repository is
    // shared by the whole process, so its records are removed to keep them out of the next test.
    void TearDown() override {
        report_.reset();
        clientManager_.reset();
        STVRemoteBackupStatusRepository::sharedRepository().removeAllObjects();
        LoginTest::TearDown();
    }

    // The returned reference lives only as long as report_ holds this object; another call
    // replaces it and destroys the earlier report unless that was moved out before.
    STVBackupStatusManager& makeReport() {
        STVBackupStatusManager::Environment environment;
        environment.reachability = reachability_.get();
        environment.scheduler = clock_;
        // Read at the time of the call, so a test can change totalsChanged_ while the report is
        // running.
        environment.lastCommonInfoUpdateDate = [this] { return totalsChanged_; };
        environment.updateDevices = [this] { ++deviceListRefreshes_; };
        report_ = std::make_unique<STVBackupStatusManager>(clientManager_, environment);
        return *report_;
    }
    // When the pending cycle comes (it is the one call that does not repeat).
    std::optional<milliseconds> cycle() {
        for (const auto& pending : clock_->pending())
            if (pending.interval == platform::Scheduler::Duration::zero())
                return std::chrono::duration_cast<milliseconds>(pending.dueIn);
        return std::nullopt;
    }
    // The repeating poller: when it comes next, and its interval.
    std::optional<platform::ManualScheduler::Pending> poller() {
        for (const auto& pending : clock_->pending())
            if (pending.interval != platform::Scheduler::Duration::zero()) return pending;
        return std::nullopt;
    }
    // Lets time run to the pending cycle, and waits until its requests are answered and the
    // next one is scheduled; answers when that comes.
    milliseconds runCycle() {
        // Advancing fires the one-shot call, so cycle() stays empty until the report schedules the
        // next one; that is what the wait detects. With nothing pending at the start the result is
        // 0 ms, and with no successor it is -1 ms, which matches none of the expected gaps.
        auto due = cycle();
        EXPECT_TRUE(due);
        if (!due) return {};
        clock_->advance(*due);
        EXPECT_TRUE(runUntil([&] { return cycle().has_value(); }));
        return cycle().value_or(milliseconds(-1));
    }

    std::shared_ptr<STVClientManager> clientManager_;
    std::unique_ptr<STVReachability> reachability_;
    // Empty means that no change of the totals is known.
    std::optional<STVBackupStatusManager::Clock::time_point> totalsChanged_;
    int deviceListRefreshes_ = 0;
    std::unique_ptr<STVBackupStatusManager> report_;
    std::shared_ptr<platform::ManualScheduler> clock_ =
        std::make_shared<platform::ManualScheduler>();
};

}  // namespace

TEST_F(BackupStatusReportTest, CyclesComeFortySecondsLaterEachTimeUpToTwentyMinutes) {
    auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
    auto& report = makeReport();
    EXPECT_EQ(report.status(), 0);
    report.startWithRemoteBackupStatusRepository(&repository);
    EXPECT_EQ(report.status(), 2);
    EXPECT_EQ(repository.status(), 2);
    // This short first delay is not among the gaps collected below, which hold the wait after each
    // finished cycle.
    EXPECT_EQ(cycle(), 100ms);
    ASSERT_TRUE(poller());
    EXPECT_EQ(poller()->dueIn, 1s);
    EXPECT_EQ(poller()->interval, 1s);

    std::vector<std::chrono::milliseconds> gaps;
    for (int i = 0; i < 32; ++i) gaps.push_back(runCycle());
    EXPECT_EQ(report.status(), 4);
    EXPECT_EQ(repository.status(), 4);
    std::vector<std::chrono::milliseconds> expected;
    // The steps 40, 80, ... 1200 s make 30 entries (1200 / 40). The two extra entries of 1200 s
    // bring the list to the 32 cycles run above and show that the gap stops growing.
    for (int seconds = 40; seconds <= 1200; seconds += 40) expected.emplace_back(seconds * 1000);
    expected.emplace_back(1200 * 1000);
    expected.emplace_back(1200 * 1000);
    EXPECT_EQ(gaps, expected);
    EXPECT_EQ(report.currentUpdateInterval(), 1200.0f);
    EXPECT_EQ(deviceListRefreshes_, 32) << "each finished cycle refreshes the device list";
    EXPECT_EQ(login_testing::LoginTest::service.command(
                  {{"command", "state"},
                   {"clientId", clientManager_->currentClient()->clientId()}})["metrics"]["mode"],
              "add-client-meta");

    // Totals that changed within 40 s bring the next cycle at once and the cadence back.
    ASSERT_TRUE(poller());
    clock_->advance(poller()->dueIn);
    EXPECT_EQ(report.currentUpdateInterval(), 1200.0f) << "no change of the totals known";
    // A change 10 s old lies inside the 40 s window, so the next poll drops the interval from 1200
    // s to 40 s and replaces the long wait with a cycle due in 100 ms.
    totalsChanged_ = clock_->date() - 10s;
    clock_->advance(poller()->dueIn);
    EXPECT_EQ(report.currentUpdateInterval(), 40.0f);
    EXPECT_EQ(cycle(), 100ms);
    ASSERT_TRUE(poller());
    EXPECT_EQ(poller()->dueIn, 40s) << "the poller is held back";
    EXPECT_EQ(poller()->interval, 1s);
    clock_->setDate(STVBackupStatusManager::Clock::now());
    // The growth starts over as well: 40 s after the first cycle, then 80 s, as after a fresh
    // start.
    EXPECT_EQ(runCycle(), 40000ms);
    EXPECT_EQ(runCycle(), 80000ms);

    report.stop();
    EXPECT_FALSE(repository.currentBackupManager());
    // Stopping has to cancel both the one-shot cycle and the repeating poller, and to take the
    // report out of the repository.
    EXPECT_TRUE(clock_->pending().empty());
}

TEST_F(BackupStatusReportTest, AMessageGoesToTheClientManagerAndTheListedDevicesToTheRepository) {
    const std::string clientId = clientManager_->currentClient()->clientId();
    // Both devices and the message are in place at the service before the first cycle asks for
    // them.
    service.command({{"command", "addDevice"},
                     {"clientId", clientId},
                     {"deviceId", "dev-1"},
                     {"name", "Studio"},
                     {"type", "WINDOWS_FIXED"}});
    service.command({{"command", "addDevice"},
                     {"clientId", clientId},
                     {"deviceId", "dev-2"},
                     {"name", "Stick"},
                     {"type", "WINDOWS_REMOVABLE"}});
    service.command(
        {{"command", "setMessage"},
         {"message",
          {{"url", service.description()["urls"]["pages"].get<std::string>() + "news"}}}});
    int shown = 0;
    // The observer is bound to this client manager as sender, so notifications from another one
    // would not count.
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        STVClientManager::kSTVClientManagerNewMessageReceivedKey, clientManager_.get(),
        [&](const platform::Notification&) { ++shown; });
    auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
    auto& report = makeReport();
    report.startWithRemoteBackupStatusRepository(&repository);
    runCycle();
    // runCycle only waits for the next cycle to be scheduled, so the notification gets a wait of
    // its own.
    ASSERT_TRUE(runUntil([&] { return shown == 1; }));
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(repository.allUDIDs(), (std::vector<std::string>{"dev-1", "dev-2"}));
    auto studio = repository.deviceMetricsWithDeviceId(std::string("dev-1"));
    ASSERT_TRUE(studio);
    EXPECT_EQ(studio->name(), "Studio");
    EXPECT_EQ(studio->deviceType(), "WINDOWS_FIXED");

    // A failing metadata request leaves the device's empty record; the rest complete.
    service.inject({{"operation", "get-device-meta"}, {"action", "fault"}, {"description", "No"}});
    runCycle();
    auto empty = repository.deviceMetricsWithDeviceId(std::string("dev-1"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->name());
    EXPECT_EQ(empty->device_id(), "dev-1");
    EXPECT_EQ(repository.deviceMetricsWithDeviceId(std::string("dev-2"))->name(), "Stick");
    EXPECT_EQ(report.status(), 4);
}

TEST_F(BackupStatusReportTest, AFailedFirstCycleIsState3UntilSomebodyHandlesIt) {
    auto& repository = STVRemoteBackupStatusRepository::sharedRepository();
    auto& report = makeReport();
    report.startWithRemoteBackupStatusRepository(&repository);
    // Injected after the start but before the clock moves, so the very first cycle meets the
    // fault.
    service.inject({{"operation", "add-client-meta"}, {"action", "fault"}, {"description", "No"}});
    EXPECT_EQ(runCycle(), 40000ms) << "the next cycle is scheduled as usual";
    EXPECT_EQ(report.status(), 3);
    EXPECT_EQ(repository.status(), 3);
    // The repository passes this on to its current report, which falls back from 3 to 2, the state
    // it had before a cycle finished. In state 4 the same call below changes nothing.
    repository.setNetworkErrorProcessed();
    EXPECT_EQ(report.status(), 2);
    runCycle();
    EXPECT_EQ(report.status(), 4);
    repository.setNetworkErrorProcessed();
    EXPECT_EQ(report.status(), 4);

    // A newer report keeps its place when an older one stops.
    auto older = std::move(report_);
    auto& newer = makeReport();
    {
        // The newer report is entered directly, without being started, and the lock is released
        // before the older one stops.
        std::lock_guard lock(repository.objectMonitor());
        repository.setBackupManager(&newer);
    }
    older->stop();
    EXPECT_EQ(repository.currentBackupManager(), &newer);
    // The repository outlives this test, so it must not keep a pointer to a report that TearDown
    // destroys. Without a report its status reads 2.
    repository.setBackupManager(nullptr);
    EXPECT_EQ(repository.status(), 2);
}
