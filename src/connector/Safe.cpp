/*
 * Reads typed entries from dictionaries without trusting their kind. The lookups return null for a
 * missing or mismatched entry, and the value functions convert a number to the requested type,
 * saturating where it does not fit. The ForKey readers for integers and booleans chain the two
 * steps and turn null into 0 or false.
 */
#include "connector/Safe.h"

#include <cmath>
#include <limits>

using platform::Value;

namespace Safe {

namespace {

// Booleans count as numbers, so a stored true read as an integer gives 1.
bool isNumber(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool:
        case Value::Kind::Integer:
        case Value::Kind::Unsigned:
        case Value::Kind::Real:
            return true;
        default:
            return false;
    }
}

// Converting a real outside the target's range is undefined behaviour in C++, so the range checks
// must come before the cast.
template <typename Target>
Target saturatedFromReal(double real) {
    // NaN compares false with both limits and would otherwise reach the cast.
    if (std::isnan(real)) return 0;
    // The limits as doubles are exact powers of two, so comparing against them is exact.
    constexpr double lowest = static_cast<double>(std::numeric_limits<Target>::min());
    // For int64_t the maximum, 2^63 - 1, already rounds up to 2^63 as a double, and adding 1.0
    // leaves it there. Hence >= below: 2^63 itself no longer fits.
    constexpr double beyond = static_cast<double>(std::numeric_limits<Target>::max()) + 1.0;
    if (real <= lowest) return std::numeric_limits<Target>::min();
    if (real >= beyond) return std::numeric_limits<Target>::max();
    // The cast drops the fraction: 3.9 gives 3 and, for a signed target, -3.9 gives -3.
    return static_cast<Target>(real);
}

}  // namespace

const Value* dictionaryForKey(const Value& dictionary, std::string_view key) {
    const Value* entry = dictionary.find(key);
    return entry && entry->isDictionary() ? entry : nullptr;
}

const std::string* stringForKey(const Value& dictionary, std::string_view key) {
    const Value* entry = dictionary.find(key);
    return entry ? entry->asText() : nullptr;
}

const Value* numberForKey(const Value& dictionary, std::string_view key) {
    const Value* entry = dictionary.find(key);
    return entry && isNumber(*entry) ? entry : nullptr;
}

void safeSetObject(Value& dictionary, const std::optional<Value>& object, std::string key) {
    if (object) dictionary.set(std::move(key), *object);
}

int64_t integerValue(const Value& number) {
    switch (number.kind()) {
        case Value::Kind::Bool:
            return *number.asBool() ? 1 : 0;
        case Value::Kind::Integer:
            return *number.asInteger();
        case Value::Kind::Unsigned:
            // An unsigned number that asInteger cannot deliver becomes the largest int64_t instead
            // of wrapping to a negative one.
            return number.asInteger().value_or(std::numeric_limits<int64_t>::max());
        case Value::Kind::Real:
            return saturatedFromReal<int64_t>(*number.asReal());
        default:
            return 0;
    }
}

uint64_t unsignedValue(const Value& number) {
    switch (number.kind()) {
        case Value::Kind::Bool:
            return *number.asBool() ? 1 : 0;
        case Value::Kind::Integer:
        case Value::Kind::Unsigned:
            return number.asUnsigned().value_or(0);  // only negative numbers miss
        case Value::Kind::Real:
            return saturatedFromReal<uint64_t>(*number.asReal());
        default:
            return 0;
    }
}

bool boolValue(const Value& number) {
    switch (number.kind()) {
        case Value::Kind::Bool:
            return *number.asBool();
        case Value::Kind::Integer:
        case Value::Kind::Unsigned:
            // Saturation keeps this right for huge unsigned numbers, which become the largest
            // int64_t and so stay nonzero.
            return integerValue(number) != 0;
        case Value::Kind::Real: {
            double real = *number.asReal();
            // NaN != 0 is true, so NaN needs its own test to read as false. The real is not
            // truncated first: 0.5 is true here although integerValue gives 0 for it.
            return !std::isnan(real) && real != 0;
        }
        default:
            return false;
    }
}

// A result of 0 can mean a stored 0 or no number at all; numberForKey tells the two apart.
int64_t integerForKey(const Value& dictionary, std::string_view key) {
    const Value* number = numberForKey(dictionary, key);
    return number ? integerValue(*number) : 0;
}

uint64_t unsignedForKey(const Value& dictionary, std::string_view key) {
    const Value* number = numberForKey(dictionary, key);
    return number ? unsignedValue(*number) : 0;
}

bool boolForKey(const Value& dictionary, std::string_view key) {
    const Value* number = numberForKey(dictionary, key);
    return number && boolValue(*number);
}

std::optional<std::string> optionalStringForKey(const Value& dictionary, std::string_view key) {
    const std::string* text = stringForKey(dictionary, key);
    // Copied so that the result stays valid after the dictionary changes or is destroyed.
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace Safe
