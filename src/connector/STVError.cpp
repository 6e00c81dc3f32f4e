#include "connector/STVError.h"

using platform::Value;

STVError::STVError(const Value& dictionary) {
    if (!dictionary.isDictionary()) return;
    // The domain is taken as it stands; only a text can be a domain here.
    if (const std::string* domain = dictionary[kDomainKey].asText()) domain_ = *domain;
    const Value& code = dictionary[kCodeKey];
    if (auto number = code.asInteger())
        code_ = *number;
    else if (auto unsignedNumber = code.asUnsigned())
        code_ = static_cast<std::int64_t>(*unsignedNumber);
    if (const auto* userInfo = dictionary[kUserInfoKey].asDictionary()) userInfo_ = *userInfo;
}

Value STVError::dictionary() const {
    Value form = Value::dictionary({});
    if (domain_) form.set(kDomainKey, *domain_);
    form.set(kCodeKey, code_);
    if (userInfo_) form.set(kUserInfoKey, Value(*userInfo_));
    return form;
}

STVError clientErrorWithCode(std::int64_t code) {
    return STVError(kSTVClientErrorDomain, code);
}

STVError deviceErrorWithCode(std::int64_t code) {
    return deviceErrorWithCodeAndDeviceName(code, std::nullopt);
}

STVError deviceErrorWithCodeAndDeviceName(std::int64_t code,
                                          const std::optional<std::string>& deviceName) {
    return deviceErrorWithCodeAndDeviceNameIsNetwork(code, deviceName, false);
}

STVError deviceErrorWithCodeAndDeviceNameIsNetwork(std::int64_t code,
                                                   const std::optional<std::string>& deviceName,
                                                   bool isNetwork) {
    STVError::UserInfo userInfo;
    if (deviceName) userInfo[kSTVDeviceErrorDeviceNameKey] = Value(*deviceName);
    if (isNetwork) userInfo[kSTVDeviceErrorIsNetworkPropertyKey] = Value(true);
    return STVError(kSTVDeviceErrorDomain, code, userInfo);
}
