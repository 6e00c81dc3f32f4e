/*
 * Builds error values and converts them to and from dictionaries. The device error helpers pass
 * their arguments down to the most detailed one, which alone assembles the user info, so a change
 * there reaches all three.
 */
#include "connector/STVError.h"

#include "connector/Safe.h"

using platform::Value;

STVError::STVError(std::optional<std::string> domain, int64_t code, std::optional<Value> userInfo)
    : domain_(std::move(domain)), code_(code) {
    // Anything but a dictionary is dropped here, so every error built with a domain and code keeps
    // this rule, decoded ones included.
    if (userInfo && userInfo->isDictionary()) userInfo_ = std::move(userInfo);
}

STVError STVError::fromDictionary(const Value& dictionary) {
    std::optional<Value> userInfo;
    // Copies the nested dictionary, as the pointer refers to a value that the error may outlive.
    if (const Value* entry = Safe::dictionaryForKey(dictionary, kUserInfoKey)) userInfo = *entry;
    return STVError(Safe::optionalStringForKey(dictionary, kDomainKey),
                    Safe::integerForKey(dictionary, kCodeKey), std::move(userInfo));
}

Value STVError::dictionary() const {
    Value result = Value::Dictionary{};
    Safe::safeSetObject(result, domain_, kDomainKey);
    result.set(kCodeKey, code_);
    Safe::safeSetObject(result, userInfo_, kUserInfoKey);
    return result;
}

STVError clientErrorWithCode(int64_t code) {
    return STVError(kSTVClientErrorDomain, code);
}

STVError deviceErrorWithCode(int64_t code) {
    return deviceErrorWithCodeAndDeviceName(code, std::nullopt);
}

STVError deviceErrorWithCodeAndDeviceName(int64_t code, const std::optional<std::string>& name) {
    return deviceErrorWithCodeAndDeviceNameIsNetwork(code, name, false);
}

STVError deviceErrorWithCodeAndDeviceNameIsNetwork(int64_t code,
                                                   const std::optional<std::string>& name,
                                                   bool isNetwork) {
    Value userInfo = Value::Dictionary{};
    Safe::safeSetObject(userInfo, name, kSTVDeviceErrorDeviceNameKey);
    // The flag is written only when true, so a reader has to take a missing key as false. With no
    // name and no network flag, the user info is a dictionary without these two entries, not an
    // unset one.
    if (isNetwork) userInfo.set(kSTVDeviceErrorIsNetworkPropertyKey, true);
    return STVError(kSTVDeviceErrorDomain, code, std::move(userInfo));
}
