#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "agent/client/STVClient.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVService.h"
#include "platform/RunLoop.h"
#include "platform/Scheduler.h"
#include "support/TestServiceProcess.h"
#include "support/Waiting.h"

namespace service_testing {

// The client as a test needs it: a name, ids and a queue of identities handed out one per
// demand (the last one stays), answered at once or, with answerLater, as the agent's client
// answers: from the main loop afterwards, once the handshake that asked has gone on without.
class TestClient : public STVClient {
  public:
    TestClient(std::string clientId,
               std::vector<std::shared_ptr<const platform::Identity>> identities)
        : clientId_(std::move(clientId)), identities_(identities.begin(), identities.end()) {}

    enum class Answer { Identity, Error, Cancel };
    Answer answer = Answer::Identity;
    bool answerLater = false;
    bool requestsCanceled = false;
    int demands = 0;
    int invalidations = 0;

    std::string clientName() const override { return "tester"; }
    std::string clientId() const override { return clientId_; }
    std::string accountId() const override { return "account-1"; }
    bool copyIdentityRequestsCanceled() const override { return requestsCanceled; }
    void copyIdentityOnSuccess(IdentitySuccess onSuccess, IdentityError onError,
                               IdentityCancel onCancel) override {
        ++demands;
        // What the answer needs is taken now: the client may be gone when a later one runs.
        auto reply = [kind = answer, identity = identities_.empty() ? nullptr : identities_.front(),
                      onSuccess, onError, onCancel] {
            if (kind == Answer::Error) {
                if (onError) onError(clientErrorWithCode(3));
            } else if (kind == Answer::Cancel) {
                if (onCancel) onCancel();
            } else if (onSuccess) {
                onSuccess(identity);
            }
        };
        if (answerLater)
            platform::RunLoop::main().perform(reply, platform::RunLoop::kDefaultMode);
        else
            reply();
    }
    void cancelAllCopyIdentityRequests() override {}
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>&) override {}
    void invalidateAllIdentities() override {
        ++invalidations;
        if (identities_.size() > 1) identities_.pop_front();
    }
    bool isDevicesForClientConfigured() override { return false; }
    void setDevicesForClientConfigured() override {}

  private:
    std::string clientId_;
    std::deque<std::shared_ptr<const platform::Identity>> identities_;
};

// What a request ended with.
struct Outcome {
    bool done = false;
    std::any result;
    std::optional<STVError> error;

    template <typename T>
    STVService::Success<T> success() {
        return [this](const T& value) {
            result = value;
            done = true;
        };
    }
    STVService::ErrorBlock failure() {
        return [this](const STVError& e) {
            error = e;
            done = true;
        };
    }
    template <typename T>
    T as() const {
        return std::any_cast<T>(result);
    }
    std::optional<std::string> description() const {
        if (!error || !error->userInfo()) return std::nullopt;
        const std::string* text = (*error->userInfo())[kSTVServiceErrorDescriptionKey].asText();
        if (!text) return std::nullopt;
        return *text;
    }
};

inline bool runUntil(const std::function<bool()>& condition) {
    return testsupport::runMainLoopUntil(condition);
}

// The settings that point the client at a running test service.
inline STVNetworkTool::Settings settingsFor(const testsupport::TestServiceProcess& service) {
    STVNetworkTool::Settings settings;
    const auto& urls = service.description()["urls"];
    settings.smsServerURL = urls["SMSServerURL"];
    settings.tsmsServerURL = urls["TSMSServerURL"];
    settings.ioServerURL = urls["IOServerURL"];
    settings.extraCAFile = service.caFile();
    for (const auto& [host, target] : service.description()["connectTo"].items())
        settings.connectTo[host] = target.get<std::string>();
    return settings;
}

// A request service talking to a test service of its own, with a client "c1" whose
// certificate that service issued.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        STVNetworkTool::useSettings(settingsFor(service));
        identity = service.issueClient("c1");
        client = std::make_shared<TestClient>("c1", std::vector{identity});
        STVService::Scheduling scheduling;
        scheduling.scheduler = scheduler;
        scheduling.lastRequestSuccessful = [this](bool successful) {
            lastRequestSuccessful.push_back(successful);
        };
        requests = std::make_unique<STVService>(scheduling);
    }

    // Registers a device of c1 and answers its id.
    std::string registerDevice(const std::string& name = "Mac HD") {
        Outcome outcome;
        requests->setDeviceWithClient(client, outcome.success<std::optional<std::string>>(),
                                      outcome.failure(), "", name, true, "WINDOWS_SYSTEM");
        EXPECT_TRUE(runUntil([&] { return outcome.done; }));
        EXPECT_FALSE(outcome.error);
        return outcome.done && !outcome.error
                   ? outcome.as<std::optional<std::string>>().value_or("")
                   : "";
    }

    testsupport::TestServiceProcess service;
    // The clock and timers of the service's hold-back and pacing (empty: the main loop's).
    std::shared_ptr<platform::Scheduler> scheduler;
    std::shared_ptr<const platform::Identity> identity;
    std::shared_ptr<TestClient> client;
    std::unique_ptr<STVService> requests;
    std::vector<bool> lastRequestSuccessful;
};

}  // namespace service_testing
