/*
 * Checks how device errors reach the user one at a time from two sources: a queue filled by error
 * notifications, and an activity of the agent that waits for an answer. The fixture posts as the
 * fake connector, the observer hands an error to the delegate, and errorWasProcessedNeedToRetry()
 * closes it and lets the next one through. The waiting activity goes before the queue, and its
 * answer is passed on to the agent as a retry or a cancel.
 */
#include "pane/STVDeviceErrorObserver.h"

#include <gtest/gtest.h>

#include "FakeConnectors.h"
#include "platform/Value.h"

namespace {

using panetesting::FakeDeviceConnector;
using platform::Value;

struct Shown {
    std::optional<STVError> error;
    bool retriable;
};

class Delegate : public STVDeviceErrorObserverDelegate {
  public:
    void nextError(const std::optional<STVError>& error, STVDeviceErrorObserver&,
                   bool retriable) override {
        shown.push_back({error, retriable});
    }
    std::vector<Shown> shown;
};

class STVDeviceErrorObserverTest : public testing::Test {
  protected:
    STVDeviceErrorObserverTest() { observer.setDelegate(&delegate); }

    void deviceError(int64_t code, const Value& userInfo = Value::dictionary({})) {
        STVError error(kSTVDeviceErrorDomain, code, userInfo);
        platform::NotificationCenter::defaultCenter().post(
            kIDeviceConnectorDeviceErrorNotification, &connector,
            std::make_shared<const Value>(Value::dictionary(
                {{kIDeviceConnectorDeviceErrorNotificationErrorKey, error.dictionary()}})));
    }
    // The agent's registry starts to wait for the user, with this error.
    void activityWaits(STVError error) {
        // The state is set before the post, because the notification carries no error itself: the
        // observer has to take both status and error from the connector.
        connector.configuringStatus = kConfiguringStatusWaitsForUser;
        connector.error = std::move(error);
        platform::NotificationCenter::defaultCenter().post(
            kIDeviceConnectorDeviceConfigurationStatusChangedNotification, &connector);
    }
    std::vector<int64_t> shownCodes() const {
        std::vector<int64_t> codes;
        for (const auto& shown : delegate.shown)
            codes.push_back(shown.error ? shown.error->code() : -1);
        return codes;
    }

    FakeDeviceConnector connector;
    Delegate delegate;
    // Declared last, so it is destroyed first, while the connector and the delegate it points to
    // still exist.
    STVDeviceErrorObserver observer{&connector};
};

TEST_F(STVDeviceErrorObserverTest, QueuedErrorsAreShownOneAtATimeOldestFirst) {
    deviceError(1);
    deviceError(2);
    EXPECT_TRUE(delegate.shown.empty()) << "stopped";
    observer.start();
    EXPECT_EQ(shownCodes(), std::vector<int64_t>{1});
    deviceError(3);
    EXPECT_EQ(shownCodes(), std::vector<int64_t>{1}) << "one error at a time";
    // Even with a wish to retry, a queued error is just closed and the next one shown.
    observer.errorWasProcessedNeedToRetry(true);
    EXPECT_EQ(shownCodes(), (std::vector<int64_t>{1, 2}));
    observer.errorWasProcessedNeedToRetry(false);
    EXPECT_EQ(shownCodes(), (std::vector<int64_t>{1, 2, 3}));
    // A queued error is never retriable, and an answer to it asks nothing of the agent.
    for (const auto& shown : delegate.shown) EXPECT_FALSE(shown.retriable);
    EXPECT_TRUE(connector.calls.empty());

    // A notification without an error queues nothing.
    observer.errorWasProcessedNeedToRetry(false);
    platform::NotificationCenter::defaultCenter().post(kIDeviceConnectorDeviceErrorNotification,
                                                       &connector);
    EXPECT_EQ(delegate.shown.size(), 3u);
}

TEST_F(STVDeviceErrorObserverTest, AWaitingActivityGoesBeforeTheQueue) {
    observer.start();
    // The observer is idle, so 3 is shown at once and 4 has to queue behind it.
    deviceError(3);
    deviceError(4);
    const Value network = Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, true}});
    activityWaits(STVError(kSTVDeviceErrorDomain, 1, network));
    EXPECT_EQ(shownCodes(), std::vector<int64_t>{3}) << "nothing until the answer";

    // Answering 3 brings up the waiting activity with code 1, although 4 was there earlier. The
    // agent is told that the user has been notified when it is shown.
    observer.errorWasProcessedNeedToRetry(false);
    ASSERT_EQ(shownCodes(), (std::vector<int64_t>{3, 1}));
    EXPECT_TRUE(delegate.shown.back().retriable);
    EXPECT_EQ(connector.calls, std::vector<std::string>{"userNotified"});

    // Retried; the agent stops waiting, and the queue goes on.
    observer.errorWasProcessedNeedToRetry(true);
    EXPECT_EQ(connector.calls, (std::vector<std::string>{"userNotified", "retry"}));
    observer.errorWasProcessedNeedToRetry(false);
    EXPECT_EQ(shownCodes(), (std::vector<int64_t>{3, 1, 4}));
}

TEST_F(STVDeviceErrorObserverTest, AWaitingActivityIsCancelledUnlessItsRetryCanWork) {
    struct Case {
        const char* what;
        bool retry;
        Value userInfo;
        bool stopInstead;
        const char* expected;
    };
    const Value network = Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, true}});
    // A retry goes out when the user wants it and the error has the network property. Lacking
    // either, the activity is cancelled, and so it is when the observer stops before an answer.
    const Case cases[] = {
        {"retry of a retriable error", true, network, false, "retry"},
        {"retry of an error that is not retriable", true, Value::dictionary({}), false, "cancel"},
        {"cancel", false, network, false, "cancel"},
        {"stop while shown", true, network, true, "cancel"},
    };
    for (const Case& c : cases) {
        FakeDeviceConnector agent;
        Delegate shown;
        STVDeviceErrorObserver waiting(&agent);
        waiting.setDelegate(&shown);
        agent.configuringStatus = kConfiguringStatusWaitsForUser;
        agent.error = STVError(kSTVDeviceErrorDomain, 2, c.userInfo);
        // No notification is posted here: start() itself has to find the activity that is already
        // waiting.
        waiting.start();
        ASSERT_EQ(shown.shown.size(), 1u) << c.what;
        if (c.stopInstead)
            waiting.stop();
        else
            waiting.errorWasProcessedNeedToRetry(c.retry);
        EXPECT_EQ(agent.calls, (std::vector<std::string>{"userNotified", c.expected})) << c.what;
    }
}

}  // namespace
