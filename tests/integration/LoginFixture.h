/*
 * Runs a login manager against a local test service in a sandboxed home and records what the
 * manager announces. SetUp() points the network settings at the service before a test makes its
 * manager, and record() turns that manager's notifications into short strings in `events`, whose
 * exact order the tests compare. login() judges the outcome by the status and those strings
 * together. The helpers that read the disk open the files anew, so they show what was stored and
 * not what the manager holds in memory.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/client/STVClientManager.h"
#include "agent/client/STVKeychainSettings.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVReachability.h"
#include "agent/client/STVService.h"
#include "common/STVUserDefaults.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace login_testing {

inline const std::string kEmail = "user@stovari.test";
inline const std::string kPassword = "stovari-password";

// A sandboxed user with the local test service: the login state's files on disk, what it
// announces, and what the service saw.
class LoginTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        // If this fails, GoogleTest skips the test's body but still calls TearDown().
        ASSERT_TRUE(service.isRunning());
        STVNetworkTool::useSettings(service_testing::settingsFor(service));
        // Registered before there is a manager to filter by, so record() has to compare the sender
        // itself.
        observer_ = platform::NotificationCenter::defaultCenter().addObserver(
            "", nullptr, [this](const platform::Notification& n) { record(n); });
    }
    void TearDown() override {
        // The observer goes first, so nothing the manager posts while it is being destroyed
        // reaches `events`.
        platform::NotificationCenter::defaultCenter().removeObserver(observer_);
        manager.reset();
    }

    // The caller assigns the result to `manager`. Until then record() drops what the new object
    // posts, so announcements made by the constructor are not in `events`.
    std::unique_ptr<STVClientManager> makeManager(STVClientManager::Environment environment = {}) {
        if (!environment.idleReader)
            environment.idleReader = [] { return std::optional<std::uint64_t>(0); };
        return std::make_unique<STVClientManager>(std::move(environment));
    }
    // Logs in and waits for the outcome: status 2 or 3.
    void login(const std::string& email = kEmail, const std::string& password = kPassword) {
        manager->loginWithEmail(email, password);
        // The status can be 2 before its announcement, so both are awaited. A test that logs in
        // successfully twice has to clear `events` in between, or the first "status 2" counts for
        // the second login. A failed assertion leaves just this helper, which is why callers check
        // the status again.
        ASSERT_TRUE(service_testing::runUntil([&] {
            return manager->status() == STVClientManager::kLoginError ||
                   (manager->status() == STVClientManager::kLoggedIn &&
                    std::find(events.begin(), events.end(), "status 2") != events.end());
        }));
    }

    std::string keychainFile() const {
        return home() + "/.local/share/Stovari/Keychains/stovari.keychain";
    }
    std::string preferencesFile() const {
        return home() + "/.config/Stovari/com.stovari.StovariAgent.plist";
    }
    // "LoggedIn" as the preferences file on disk holds it.
    std::string loggedInOnDisk() const {
        auto file = platform::plist::readFile(preferencesFile());
        const std::string* text = file ? (*file)[STVClientManager::kLoggedInKey].asText() : nullptr;
        // "(none)" stands alike for a missing file, a missing key and a value that is not text.
        return text ? *text : "(none)";
    }
    // The common names of the keychain's identities, read as another program would.
    std::vector<std::string> identitiesOnDisk() const {
        std::vector<std::string> names;
        auto keychain =
            platform::Keychain::open(home() + "/.local/share/Stovari/Keychains", "stovari.keychain",
                                     STVKeychainSettings::keychainPassword());
        // A keychain that cannot be opened gives an empty list, the same as one without
        // identities.
        if (keychain)
            for (const auto& identity : keychain->identities())
                names.push_back(identity->commonName());
        return names;
    }
    // One "<operation>:<clientId>" per logged request, in the service's order. A request without a
    // client id, such as the one for the certificate, gives "cert:".
    std::vector<std::string> operationsSeen() {
        std::vector<std::string> operations;
        for (const auto& entry : service.requests())
            operations.push_back(entry.value("operation", "") + ":" + entry.value("clientId", ""));
        return operations;
    }
    bool recorded(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    // Declared before `manager` and so destroyed after it.
    testsupport::TestServiceProcess service;
    std::unique_ptr<STVClientManager> manager;
    // "status <n>", "account", "error <code>", "udid <location>", "message <html>".
    std::vector<std::string> events;

  private:
    void record(const platform::Notification& n) {
        if (!manager || n.object != manager.get()) return;
        if (n.name == STVClientManager::kSTVClientManagerStatusChangedNotification) {
            // The number is the manager's status at the time of delivery, not a value carried by
            // the notification.
            events.push_back("status " + std::to_string(manager->status()));
        } else if (n.name == STVClientManager::kSTVClientManagerAccountInfoChangedNotification) {
            events.push_back("account");
        } else if (n.name == STVClientManager::kSTVClientManagerLoginErrorNotification) {
            auto error = n.userInfo
                             ? STVError::fromDictionary(
                                   (*n.userInfo)[STVClientManager::kSTVClientManagerLoginErrorKey])
                             : STVError();
            events.push_back("error " + std::to_string(error.code()));
        } else if (n.name == STVClientManager::kSTVClientManagerAutoLoginUDIDChangedNotification) {
            const std::string* location =
                n.userInfo ? (*n.userInfo)[STVClientManager::kLocationKey].asText() : nullptr;
            events.push_back("udid " + (location ? *location : std::string("?")));
        } else if (n.name == STVClientManager::kSTVClientManagerNewMessageReceivedKey) {
            events.push_back("message");
        }
    }
    platform::NotificationCenter::Token observer_ = 0;
};

}  // namespace login_testing
