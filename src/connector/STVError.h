#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// The error domains of the agent; the codes of each belong to the part that raises them.
inline constexpr const char* kSTVServiceErrorDomain = "kSTVServiceErrorDomain";
inline constexpr const char* kSTVClientErrorDomain = "kSTVClientErrorDomain";
inline constexpr const char* kSTVDeviceErrorDomain = "kSTVDeviceErrorDomain";

inline constexpr const char* kSTVDeviceErrorDeviceNameKey = "kSTVDeviceErrorDeviceNameKey";
inline constexpr const char* kSTVDeviceErrorIsNetworkPropertyKey =
    "kSTVDeviceErrorIsNetworkPropertyKey";

// One error: a domain, a code and a user-info dictionary of property-list values. It crosses
// to the other programs as its dictionary form.
class STVError {
  public:
    static constexpr const char* kDomainKey = "kDomainKey";
    static constexpr const char* kCodeKey = "kCodeKey";
    static constexpr const char* kUserInfoKey = "kUserInfoKey";

    using UserInfo = platform::Value::Dictionary;

    STVError() = default;
    STVError(std::optional<std::string> domain, std::int64_t code,
             std::optional<UserInfo> userInfo = std::nullopt)
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}
    // From the dictionary form. An entry of the wrong kind reads as unset (code 0); anything
    // but a dictionary gives an error with no domain and code 0.
    explicit STVError(const platform::Value& dictionary);

    // The error as a value of its own: the same three fields.
    STVError error() const { return *this; }
    // The dictionary form: the domain and the user info when set, the code always.
    platform::Value dictionary() const;

    const std::optional<std::string>& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::optional<UserInfo>& userInfo() const { return userInfo_; }

    friend bool operator==(const STVError&, const STVError&) = default;

  private:
    std::optional<std::string> domain_;
    std::int64_t code_ = 0;
    std::optional<UserInfo> userInfo_;
};

// The errors of the login and of the devices.
STVError clientErrorWithCode(std::int64_t code);
STVError deviceErrorWithCode(std::int64_t code);
STVError deviceErrorWithCodeAndDeviceName(std::int64_t code,
                                          const std::optional<std::string>& deviceName);
STVError deviceErrorWithCodeAndDeviceNameIsNetwork(std::int64_t code,
                                                   const std::optional<std::string>& deviceName,
                                                   bool isNetwork);
