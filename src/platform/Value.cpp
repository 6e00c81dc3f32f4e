/*
 * Implements a variant-backed value: building it, reading it by kind, changing dictionary entries,
 * comparing and printing. Scalars, text and data sit directly in the storage, while arrays and
 * dictionaries sit behind shared pointers, so copying such a value copies only the pointer.
 * Changes to a dictionary go through one method that first gives this value a map of its own if
 * others share it. The read accessors return an empty optional or a null pointer for another kind,
 * and lookup, comparison and printing build on them.
 */
#include "platform/Value.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace platform {
namespace {

// Seconds from 1970-01-01 to 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

// Backslashes are escaped along with quotes, so an unescaped quote can only be the end: a"b is
// written "a\"b".
void describeText(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void describeDate(std::string& out, Value::Date date) {
    // floor, not a plain cast, which would round towards zero: -0.5 becomes -1, giving 978307199,
    // the last second of 2000, rather than the first of 2001.
    auto seconds = static_cast<std::time_t>(std::floor(date.secondsSinceReferenceDate)) +
                   static_cast<std::time_t>(kReferenceDateOffset);
    std::tm parts{};
    char text[64];
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts) == 0) {
        out += "(date)";
        return;
    }
    out += text;
}

void describe(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            out += "null";
            break;
        case Value::Kind::Bool:
            out += *value.asBool() ? "true" : "false";
            break;
        case Value::Kind::Integer:
            out += std::to_string(*value.asInteger());
            break;
        case Value::Kind::Unsigned:
            out += std::to_string(*value.asUnsigned());
            break;
        case Value::Kind::Real: {
            char text[32];
            // Seventeen significant digits are enough to tell any two doubles apart; 0.1 therefore
            // prints as 0.10000000000000001, while 2.5 stays 2.5.
            std::snprintf(text, sizeof text, "%.17g", *value.asReal());
            out += text;
            break;
        }
        case Value::Kind::Text:
            describeText(out, *value.asText());
            break;
        case Value::Kind::Data: {
            static const char kDigits[] = "0123456789abcdef";
            out += '<';
            for (std::uint8_t byte : *value.asData()) {
                out += kDigits[byte >> 4];
                out += kDigits[byte & 0xF];
            }
            out += '>';
            break;
        }
        case Value::Kind::Date:
            describeDate(out, *value.asDate());
            break;
        case Value::Kind::Array: {
            out += '(';
            const char* separator = "";
            for (const Value& item : *value.asArray()) {
                out += separator;
                describe(out, item);
                separator = ", ";
            }
            out += ')';
            break;
        }
        case Value::Kind::Dictionary: {
            out += '{';
            const char* separator = "";
            // The map iterates in key order, so the text does not depend on the order of
            // insertion.
            for (const auto& [key, item] : *value.asDictionary()) {
                out += separator;
                out += key;
                out += " = ";
                describe(out, item);
                separator = "; ";
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

Value::Date Value::Date::fromTimePoint(std::chrono::system_clock::time_point time) {
    std::chrono::duration<double> sinceUnixEpoch = time.time_since_epoch();
    return Date{sinceUnixEpoch.count() - kReferenceDateOffset};
}

std::chrono::system_clock::time_point Value::Date::timePoint() const {
    using Duration = std::chrono::system_clock::duration;
    using Period = Duration::period;
    // Dates come from other programs' files: a NaN or a date beyond the clock's range must not
    // reach an undefined conversion, so it is pinned to the reference date or the range's end.
    long double ticks =
        (static_cast<long double>(secondsSinceReferenceDate) + kReferenceDateOffset) * Period::den /
        Period::num;
    // NaN would fail both range tests below and reach the cast, so it is replaced before them.
    if (std::isnan(ticks))
        ticks = static_cast<long double>(kReferenceDateOffset) * Period::den / Period::num;
    constexpr auto lowest = static_cast<long double>(Duration::min().count());
    constexpr auto highest = static_cast<long double>(Duration::max().count());
    if (ticks <= lowest) return std::chrono::system_clock::time_point(Duration::min());
    if (ticks >= highest) return std::chrono::system_clock::time_point(Duration::max());
    return std::chrono::system_clock::time_point(Duration(static_cast<Duration::rep>(ticks)));
}

Value::Value(const char* text) {
    if (text != nullptr) storage_ = std::string(text);
}

Value::Value(Array array) : storage_(std::make_shared<Array>(std::move(array))) {}

Value::Value(Dictionary dictionary)
    : storage_(std::make_shared<Dictionary>(std::move(dictionary))) {}

Value Value::array(std::initializer_list<Value> items) {
    return Value(Array(items));
}

Value Value::dictionary(std::initializer_list<Dictionary::value_type> entries) {
    return Value(Dictionary(entries));
}

Value Value::data(std::string_view bytes) {
    return Value(Bytes(bytes.begin(), bytes.end()));
}

std::optional<bool> Value::asBool() const {
    if (auto* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
    if (auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    if (auto* value = std::get_if<std::uint64_t>(&storage_)) {
        // 2^63 and above have no signed counterpart; they answer nothing instead of wrapping to a
        // negative number.
        if (*value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(*value);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::asUnsigned() const {
    if (auto* value = std::get_if<std::uint64_t>(&storage_)) return *value;
    if (auto* value = std::get_if<std::int64_t>(&storage_)) {
        if (*value >= 0) return static_cast<std::uint64_t>(*value);
    }
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    if (auto* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<Value::Date> Value::asDate() const {
    if (auto* value = std::get_if<Date>(&storage_)) return *value;
    return std::nullopt;
}

const std::string* Value::asText() const {
    return std::get_if<std::string>(&storage_);
}

const Value::Bytes* Value::asData() const {
    return std::get_if<Bytes>(&storage_);
}

const Value::Array* Value::asArray() const {
    // The variant holds a shared pointer, so the address handed out is that of the array which
    // copies of this value share.
    auto* shared = std::get_if<std::shared_ptr<Array>>(&storage_);
    return shared ? shared->get() : nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
    auto* shared = std::get_if<std::shared_ptr<Dictionary>>(&storage_);
    return shared ? shared->get() : nullptr;
}

const Value* Value::find(std::string_view key) const {
    const Dictionary* entries = asDictionary();
    if (entries == nullptr) return nullptr;
    // The map's transparent comparison lets a string_view be looked up without building a
    // std::string.
    auto found = entries->find(key);
    return found == entries->end() ? nullptr : &found->second;
}

const Value& Value::operator[](std::string_view key) const {
    // Static, so the returned reference stays valid after the call; and since looking up in null
    // yields null again, value["a"]["b"] works when "a" is missing.
    static const Value kNull;
    const Value* found = find(key);
    return found ? *found : kNull;
}

// Callers must have made sure that this is a dictionary, as std::get throws otherwise. The copy
// made of a shared map is shallow: nested arrays and dictionaries stay shared until they are
// changed themselves.
Value::Dictionary& Value::mutableDictionary() {
    auto& shared = std::get<std::shared_ptr<Dictionary>>(storage_);
    // Only this value holds the entries when the count is one: no other copy can appear
    // meanwhile without going through this object.
    if (shared.use_count() != 1) shared = std::make_shared<Dictionary>(*shared);
    return *shared;
}

bool Value::set(std::string key, Value value) {
    if (isNull()) storage_ = std::make_shared<Dictionary>();
    if (!isDictionary()) return false;
    // Because `value` is a parameter of its own, v.set("self", v) finds two owners of the map and
    // writes to a fresh one, so the map does not end up containing itself.
    mutableDictionary().insert_or_assign(std::move(key), std::move(value));
    return true;
}

bool Value::remove(std::string_view key) {
    // Leaving before mutableDictionary spares a shared map from being copied when there is nothing
    // to remove.
    if (find(key) == nullptr) return false;
    Dictionary& entries = mutableDictionary();
    // Searched again, because mutableDictionary may have swapped in a new map, to which the entry
    // found above does not belong.
    entries.erase(entries.find(key));
    return true;
}

std::string Value::description() const {
    std::string out;
    describe(out, *this);
    return out;
}

bool operator==(const Value& left, const Value& right) {
    using Kind = Value::Kind;
    bool leftIsInteger = left.isInteger() || left.isUnsigned();
    bool rightIsInteger = right.isInteger() || right.isUnsigned();
    if (leftIsInteger || rightIsInteger) {
        if (!leftIsInteger || !rightIsInteger) return false;
        // Signed 5 and unsigned 5 both read as signed 5 and are equal.
        if (left.asInteger() && right.asInteger()) return left.asInteger() == right.asInteger();
        // At least one number is above the signed range here. 2^63 and -1 come out unequal,
        // because -1 has no unsigned reading.
        return left.asUnsigned() && left.asUnsigned() == right.asUnsigned();
    }
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
        case Kind::Array:
            // Copies that share storage are equal without a walk through the items. Otherwise the
            // contents decide; the variant's own comparison would only compare the shared
            // pointers.
            return left.asArray() == right.asArray() || *left.asArray() == *right.asArray();
        case Kind::Dictionary:
            return left.asDictionary() == right.asDictionary() ||
                   *left.asDictionary() == *right.asDictionary();
        default:
            return left.storage_ == right.storage_;
    }
}

std::ostream& operator<<(std::ostream& stream, const Value& value) {
    return stream << value.description();
}

}  // namespace platform
