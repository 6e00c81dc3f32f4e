#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connector/STVAccountInfo.h"
#include "connector/STVBandwidthOptions.h"
#include "connector/STVCommonInfo.h"

class STVAutoLogin;

// The connector's status: no agent, or the agent's login state.
enum : uint64_t {
    kUserConnectorStatusNoAgent = 0,
    kUserConnectorStatusLoggedOut = 1,
    kUserConnectorStatusLoggingIn = 2,
    kUserConnectorStatusLoggedIn = 3,
};

// Local notifications of the connector; each text is the constant's own name. The object is
// the connector, except for the bandwidth notification, which has none.
inline constexpr const char* kIUserConnectorStatusChangedNotification =
    "kIUserConnectorStatusChangedNotification";
// User info: {kIUserConnectorLoginErrorKey: the error's dictionary}, or none.
inline constexpr const char* kIUserConnectorLoginErrorNotification =
    "kIUserConnectorLoginErrorNotification";
inline constexpr const char* kIUserConnectorLoginErrorKey = "kIUserConnectorLoginErrorKey";
inline constexpr const char* kIUserConnectorAccountInfoChangedNotification =
    "kIUserConnectorAccountInfoChangedNotification";
inline constexpr const char* kIUserConnectorAutoLoginUDIDChangedNotification =
    "kIUserConnectorAutoLoginUDIDChangedNotification";
inline constexpr const char* kIUserConnectorBandwidthOptionsChangedNotification =
    "kIUserConnectorBandwidthOptionsChangedNotification";

// The account side of the agent, as the settings windows use it. Without an agent a call does
// nothing and answers none, 0 or false.
class IUserConnector {
  public:
    virtual ~IUserConnector() = default;

    virtual void updateAutoLoginUDIDForLocation(const std::string& location) = 0;
    virtual std::optional<std::string> autoLoginUdidForLocation(const std::string& location) = 0;
    virtual void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                                     const std::string& email, const std::string& password) = 0;
    virtual void loginWithEmail(const std::string& email, const std::string& password) = 0;
    virtual std::optional<STVAccountInfo> accountInfo() = 0;
    virtual std::shared_ptr<const STVBandwidthOptions> bandwidthOptions() = 0;
    virtual void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) = 0;
    virtual void logout() = 0;
    virtual std::optional<std::string> clientVersion() = 0;
    virtual std::shared_ptr<STVCommonInfo> commonInfo() = 0;
    // The e-mail of a login in progress, to fill the login form with.
    virtual std::optional<std::string> lastLoginEmail() = 0;
    // The agent never keeps a password: none.
    virtual std::optional<std::string> lastPassword() = 0;
    // A new auto-login for the location; the caller owns it.
    virtual std::unique_ptr<STVAutoLogin> getAutoLoginWithLocation(const std::string& location) = 0;
    // One of kUserConnectorStatus..., as last learnt.
    virtual uint64_t status() const = 0;
    // An agent holds one of the user's names but has not answered yet (it is starting, or busy
    // with a long task): it is looked for again until it answers or lets the name go. The
    // status notification is posted when this changes too.
    virtual bool isAgentBusy() const { return false; }
};
