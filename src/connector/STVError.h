#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// The agent's error domains and the entries of a device error's user info.
inline constexpr const char* kSTVServiceErrorDomain = "kSTVServiceErrorDomain";
inline constexpr const char* kSTVClientErrorDomain = "kSTVClientErrorDomain";
inline constexpr const char* kSTVDeviceErrorDomain = "kSTVDeviceErrorDomain";
inline constexpr const char* kSTVServiceErrorDescriptionKey = "kSTVServiceErrorDescriptionKey";
inline constexpr const char* kSTVDeviceErrorDeviceNameKey = "kSTVDeviceErrorDeviceNameKey";
inline constexpr const char* kSTVDeviceErrorIsNetworkPropertyKey =
    "kSTVDeviceErrorIsNetworkPropertyKey";

// One error: a domain, a code and an optional user-info dictionary. This is the error value of
// every module and of every program of the system; between programs it travels as its
// dictionary form, whose user info holds only property-list values.
class STVError {
  public:
    static constexpr const char* kDomainKey = "kDomainKey";
    static constexpr const char* kCodeKey = "kCodeKey";
    static constexpr const char* kUserInfoKey = "kUserInfoKey";

    STVError() = default;
    // A user info that is not a dictionary is left unset.
    STVError(std::optional<std::string> domain, int64_t code,
             std::optional<platform::Value> userInfo = std::nullopt);

    // Never fails: an entry of the wrong kind reads as absent (code 0, no domain, no user
    // info), and anything but a dictionary gives the empty error.
    static STVError fromDictionary(const platform::Value& dictionary);
    platform::Value dictionary() const;

    const std::optional<std::string>& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const std::optional<platform::Value>& userInfo() const { return userInfo_; }

    friend bool operator==(const STVError&, const STVError&) = default;

  private:
    std::optional<std::string> domain_;
    int64_t code_ = 0;
    std::optional<platform::Value> userInfo_;
};

// An error of kSTVClientErrorDomain without user info.
STVError clientErrorWithCode(int64_t code);
// Errors of kSTVDeviceErrorDomain; each has a user info, empty unless a name is given (then
// under kSTVDeviceErrorDeviceNameKey) or the network flag is set (then true under
// kSTVDeviceErrorIsNetworkPropertyKey).
STVError deviceErrorWithCode(int64_t code);
STVError deviceErrorWithCodeAndDeviceName(int64_t code, const std::optional<std::string>& name);
STVError deviceErrorWithCodeAndDeviceNameIsNetwork(int64_t code,
                                                   const std::optional<std::string>& name,
                                                   bool isNetwork);
