/*
 * Stands in for the agent behind the two connector interfaces, so that code using them can be
 * tested without a process or a bus. A test writes the public fields, and the getters backed by
 * them return the current value at each call; the other getters give fixed, mostly empty answers.
 * Some user actions are entered in a list of calls, and two of them also change the configuring
 * status. Nothing here posts notifications, so a test must post them itself or make its subject
 * read again.
 */
#pragma once

#include <string>
#include <vector>

#include "pane/IDeviceConnector.h"
#include "pane/IUserConnector.h"
#include "pane/STVAutoLogin.h"

namespace panetesting {

// Connectors whose answers a test sets, and which record the calls that change the agent.
class FakeDeviceConnector : public IDeviceConnector {
  public:
    std::optional<DeviceList> deviceList() override { return std::nullopt; }
    uint64_t currentConfiguringStatus() override { return configuringStatus; }
    std::optional<std::string> IDOfDeviceWhichIsConfiguredNow() override { return std::nullopt; }
    std::optional<std::vector<std::string>> IDsOfDevicesWhichWillBeConfigured() override {
        return std::nullopt;
    }
    std::optional<STVError> currentError() override { return error; }
    bool isAllDevicesWasConfigured() override { return true; }
    // The transaction is dropped and not entered in calls, so a test cannot see it through this
    // fake.
    void applyDeviceTransaction(const STVDeviceTransaction*) override {}
    // Only recorded: the waiting bit stays set, unlike after a retry or a cancel.
    void userNotifiedAboutWaitingOfAction() override { calls.push_back("userNotified"); }
    // The agent stops waiting, as its refreshed configuring state then says.
    void retryUserAction() override {
        calls.push_back("retry");
        // Clears the waiting bit alone; waiting and busy together become just busy. The constant
        // is widened to 64 bits before it is inverted, so the mask keeps the upper bits too.
        configuringStatus &= ~uint64_t{kConfiguringStatusWaitsForUser};
    }
    void cancelUserAction() override {
        // Has the same effect on the status as a retry, so only the entry in calls tells the two
        // apart.
        calls.push_back("cancel");
        configuringStatus &= ~uint64_t{kConfiguringStatusWaitsForUser};
    }
    STVFolderTree::Node getFolderTreeForDeviceWithUID(const std::optional<std::string>&) override {
        return nullptr;
    }
    void updateDeviceListAndPostNotification(bool) override {}
    bool isConfiguringOfDeviceWithIDInProgress(const std::optional<std::string>&) override {
        return false;
    }
    bool isConfigurationUnavailableForDeviceWithID(const std::optional<std::string>&) override {
        return false;
    }
    int32_t previousConfiguringStatus() override { return previousStatus; }
    // Leaves previousStatus as the test set it.
    void setPreviousConfiguringStatusToConfigured() override {}

    uint64_t configuringStatus = 0;
    std::optional<STVError> error;
    int32_t previousStatus = 0;
    std::vector<std::string> calls;
};

class FakeUserConnector : public IUserConnector {
  public:
    void updateAutoLoginUDIDForLocation(const std::string&) override {}
    std::optional<std::string> autoLoginUdidForLocation(const std::string&) override {
        return std::nullopt;
    }
    void signUpWithFirstName(const std::string&, const std::string&, const std::string&,
                             const std::string&) override {}
    void loginWithEmail(const std::string&, const std::string&) override {}
    std::optional<STVAccountInfo> accountInfo() override { return account; }
    std::shared_ptr<const STVBandwidthOptions> bandwidthOptions() override { return nullptr; }
    void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions>) override {}
    void logout() override {}
    std::optional<std::string> clientVersion() override { return std::nullopt; }
    // Hands out the test's own object, not a copy, so a later change through common is seen by
    // whoever holds the pointer.
    std::shared_ptr<STVCommonInfo> commonInfo() override { return common; }
    std::optional<std::string> lastLoginEmail() override { return std::nullopt; }
    std::optional<std::string> lastPassword() override { return std::nullopt; }
    std::unique_ptr<STVAutoLogin> getAutoLoginWithLocation(const std::string&) override {
        return nullptr;
    }
    // Stays logged in whatever happens: login and logout do nothing here, and account may be empty
    // all the same.
    uint64_t status() const override { return kUserConnectorStatusLoggedIn; }

    std::optional<STVAccountInfo> account;
    // Null by default, which the keeper takes as having no agent.
    std::shared_ptr<STVCommonInfo> common;
};

}  // namespace panetesting
