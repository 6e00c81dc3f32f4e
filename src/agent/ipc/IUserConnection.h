#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connector/STVAccountInfo.h"
#include "connector/STVBandwidthOptions.h"

// The agent's login state as the IPC server uses it. Calls run on the caller's thread. The
// adapter re-posts its manager's changes as local notifications with itself as the object.
class IUserConnection {
  public:
    static constexpr const char* kIUserConnectionConnectionStatusChangedNotification =
        "kIUserConnectionConnectionStatusChangedNotification";
    static constexpr const char* kIUserConnectionLoginErrorNotification =
        "kIUserConnectionLoginErrorNotification";
    // The error's dictionary form, in the login-error notification's user info.
    static constexpr const char* kIUserConnectionLoginErrorKey = "kIUserConnectionLoginErrorKey";
    static constexpr const char* kIUserConnectionAccountInfoChangedNotification =
        "kIUserConnectionAccountInfoChangedNotification";
    static constexpr const char* kIUserConnectionAutoLoginUDIDChangedNotification =
        "kIUserConnectionAutoLoginUDIDChangedNotification";
    static constexpr const char* kIUserConnectionNewMessageReceived =
        "kIUserConnectionNewMessageReceived";

    virtual ~IUserConnection() = default;

    virtual void updateUDIDWithLocation(const std::string& location) = 0;
    virtual std::optional<std::string> udidWithLocation(const std::string& location) = 0;
    virtual void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                                     const std::string& email, const std::string& password) = 0;
    virtual void loginWithEmail(const std::string& email, const std::string& password) = 0;
    virtual void logout() = 0;
    virtual void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) = 0;
    virtual void performCallback(const std::string& query) = 0;
    virtual std::optional<STVAccountInfo> currentAccountInfo() = 0;
    virtual std::shared_ptr<const STVBandwidthOptions> currentBandwidthOptions() = 0;
    // 0 logged out (or the login failed), 1 logging in, 2 logged in.
    virtual std::uint64_t connectionStatus() = 0;
};
