/*
 * Converts an account profile to and from the dictionary in which it travels. Reading tolerates
 * missing or wrong entries one by one, so a bad field does not cost the rest of the profile. The
 * signup date takes an extra step through clockTime, because a dictionary date is a floating-point
 * count of seconds that may lie outside what the system clock can represent.
 */
#include "connector/STVAccountInfo.h"

#include <cmath>

#include "connector/Safe.h"

using platform::Value;

namespace {

// The date as a clock time, or nothing when the clock cannot hold it (a NaN or a date
// centuries away would overflow the conversion).
std::optional<STVAccountInfo::Date> clockTime(const Value::Date& date) {
    using namespace std::chrono;
    // The largest time the clock can hold, in seconds. The one percent margin keeps rounding in
    // the double arithmetic from letting a value through at the very edge.
    const double limit = duration<double>(system_clock::duration::max()).count() * 0.99;
    // The distance from the Unix epoch to the zero point of dictionary dates, taken from a
    // default-made date so that it agrees with timePoint().
    const double referenceDate =
        duration<double>(Value::Date{}.timePoint().time_since_epoch()).count();
    const double sinceUnixEpoch = date.secondsSinceReferenceDate + referenceDate;
    // Must come before timePoint(): converting an out-of-range double to an integer is undefined
    // behaviour. The absolute value covers dates far in the past as well as far in the future.
    if (!std::isfinite(sinceUnixEpoch) || std::fabs(sinceUnixEpoch) >= limit) return std::nullopt;
    return date.timePoint();
}

}  // namespace

// The last name comes before the first name; both have the same type, so the compiler does not
// notice a swap.
STVAccountInfo::STVAccountInfo(std::optional<std::string> lastName,
                               std::optional<std::string> firstName,
                               std::optional<std::string> email, std::optional<Date> signupDate,
                               bool courierDriveProhibited, bool courierDriveBillingInfoRequired,
                               int64_t planSizeGB, std::optional<std::string> clientID)
    : lastName_(std::move(lastName)),
      firstName_(std::move(firstName)),
      email_(std::move(email)),
      signupDate_(signupDate),
      courierDriveProhibited_(courierDriveProhibited),
      courierDriveBillingInfoRequired_(courierDriveBillingInfoRequired),
      planSizeGB_(planSizeGB),
      clientID_(std::move(clientID)) {}

std::optional<STVAccountInfo> STVAccountInfo::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return std::nullopt;
    std::optional<Date> signupDate;
    if (const Value* entry = dictionary.find(kSignupDateKey)) {
        // An entry that is not a date and a date the clock cannot hold both leave the signup date
        // unset.
        if (auto date = entry->asDate()) signupDate = clockTime(*date);
    }
    // The arguments follow the constructor's order, not that of the keys.
    return STVAccountInfo(Safe::optionalStringForKey(dictionary, kLastNameKey),
                          Safe::optionalStringForKey(dictionary, kFirstNameKey),
                          Safe::optionalStringForKey(dictionary, kEmailKey), signupDate,
                          Safe::boolForKey(dictionary, kCourierDriveProhibitedKey),
                          Safe::boolForKey(dictionary, kCourierDriveBillingInfoRequiredKey),
                          Safe::integerForKey(dictionary, kPlanSizeGBKey),
                          Safe::optionalStringForKey(dictionary, kClientIDKey));
}

Value STVAccountInfo::dictionaryRepresentation() const {
    Value dictionary = Value::Dictionary{};
    Safe::safeSetObject(dictionary, firstName_, kFirstNameKey);
    Safe::safeSetObject(dictionary, lastName_, kLastNameKey);
    Safe::safeSetObject(dictionary, email_, kEmailKey);
    // Left out when unset, so that reading the dictionary back gives an unset date again.
    if (signupDate_) dictionary.set(kSignupDateKey, Value::Date::fromTimePoint(*signupDate_));
    dictionary.set(kCourierDriveBillingInfoRequiredKey, courierDriveBillingInfoRequired_);
    dictionary.set(kCourierDriveProhibitedKey, courierDriveProhibited_);
    dictionary.set(kPlanSizeGBKey, planSizeGB_);
    Safe::safeSetObject(dictionary, clientID_, kClientIDKey);
    return dictionary;
}
