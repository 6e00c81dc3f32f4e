/*
 * Holds one account profile as a plain value, with getters but no setters, so an update means
 * making a new object. The static reader and the dictionary writer share the keys below and are
 * meant to mirror each other. Text fields and the signup date can be unset, while the flags and
 * the plan size have a value at all times.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// The account's profile as the service reports it. Every field is given when it is made.
class STVAccountInfo {
  public:
    using Date = std::chrono::system_clock::time_point;

    // These texts are the entry names in the dictionary; changing one makes entries written under
    // the old text read as absent.
    static constexpr const char* kFirstNameKey = "kFirstNameKey";
    static constexpr const char* kLastNameKey = "kLastNameKey";
    static constexpr const char* kEmailKey = "kEmailKey";
    static constexpr const char* kSignupDateKey = "kSignupDateKey";
    // The text lacks the "Key" ending of the constant's name, so it cannot be derived from that
    // name.
    static constexpr const char* kCourierDriveBillingInfoRequiredKey =
        "kCourierDriveBillingInfoRequired";
    static constexpr const char* kCourierDriveProhibitedKey = "kCourierDriveProhibitedKey";
    static constexpr const char* kPlanSizeGBKey = "kPlanSizeGBKey";
    static constexpr const char* kClientIDKey = "kClientIDKey";

    STVAccountInfo(std::optional<std::string> lastName, std::optional<std::string> firstName,
                   std::optional<std::string> email, std::optional<Date> signupDate,
                   bool courierDriveProhibited, bool courierDriveBillingInfoRequired,
                   int64_t planSizeGB, std::optional<std::string> clientID);

    // Nothing when `dictionary` is not a dictionary; entries of the wrong kind read as absent.
    static std::optional<STVAccountInfo> fromDictionary(const platform::Value& dictionary);
    // Writes the flags and the plan size even when they are false or 0.
    platform::Value dictionaryRepresentation() const;

    const std::optional<std::string>& lastName() const { return lastName_; }
    const std::optional<std::string>& firstName() const { return firstName_; }
    const std::optional<std::string>& email() const { return email_; }
    const std::optional<Date>& signupDate() const { return signupDate_; }
    bool courierDriveProhibited() const { return courierDriveProhibited_; }
    bool courierDriveBillingInfoRequired() const { return courierDriveBillingInfoRequired_; }
    int64_t planSizeGB() const { return planSizeGB_; }
    // The account id, as the account-information reader stores it.
    const std::optional<std::string>& clientID() const { return clientID_; }

  private:
    std::optional<std::string> lastName_;
    std::optional<std::string> firstName_;
    std::optional<std::string> email_;
    // Kept as a clock time and converted to the dictionary's date type on writing.
    std::optional<Date> signupDate_;
    // The flags and the plan size have no default here; a further constructor would have to set
    // them itself.
    bool courierDriveProhibited_;
    bool courierDriveBillingInfoRequired_;
    int64_t planSizeGB_;
    std::optional<std::string> clientID_;
};
