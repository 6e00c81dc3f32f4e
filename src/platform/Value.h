#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// One value of the kinds that property lists store and programs exchange: null, boolean,
// signed or unsigned integer, real, text (UTF-8), data, date, array or dictionary.
//
// The kind is kept exactly: true, 1 and 1.0 are three different values. The accessors answer
// nothing for a value of another kind, so data from other programs is checked where it is
// used instead of trusted. Arrays and dictionaries are shared between copies until one copy
// changes, so passing values around is cheap.
class Value {
  public:
    // The order matches the alternatives of the storage below.
    enum class Kind { Null, Bool, Integer, Unsigned, Real, Text, Data, Date, Array, Dictionary };

    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;

    // A moment as seconds since 2001-01-01 00:00:00 UTC, the epoch of property-list dates.
    struct Date {
        double secondsSinceReferenceDate = 0;

        static Date fromTimePoint(std::chrono::system_clock::time_point time);
        std::chrono::system_clock::time_point timePoint() const;
        auto operator<=>(const Date&) const = default;
    };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool value) noexcept : storage_(value) {}
    template <std::signed_integral T>
    Value(T value) noexcept : storage_(static_cast<std::int64_t>(value)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Value(T value)
    noexcept : storage_(static_cast<std::uint64_t>(value)) {}
    template <std::floating_point T>
    Value(T value) noexcept : storage_(static_cast<double>(value)) {}
    Value(const char* text);  // a null pointer gives a null value
    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    Value(Bytes data) : storage_(std::move(data)) {}
    Value(Date date) noexcept : storage_(date) {}
    Value(Array array);
    Value(Dictionary dictionary);
    // Any other pointer would silently become a boolean.
    Value(const void*) = delete;

    static Value array(std::initializer_list<Value> items);
    static Value dictionary(std::initializer_list<Dictionary::value_type> entries);
    static Value data(std::string_view bytes);

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isInteger() const noexcept { return kind() == Kind::Integer; }
    bool isUnsigned() const noexcept { return kind() == Kind::Unsigned; }
    bool isReal() const noexcept { return kind() == Kind::Real; }
    bool isText() const noexcept { return kind() == Kind::Text; }
    bool isData() const noexcept { return kind() == Kind::Data; }
    bool isDate() const noexcept { return kind() == Kind::Date; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isDictionary() const noexcept { return kind() == Kind::Dictionary; }

    std::optional<bool> asBool() const;
    // Both integer kinds answer when the number fits the asked type; reals and booleans never.
    std::optional<std::int64_t> asInteger() const;
    std::optional<std::uint64_t> asUnsigned() const;
    std::optional<double> asReal() const;
    std::optional<Date> asDate() const;
    // Valid until this value changes or goes.
    const std::string* asText() const;
    const Bytes* asData() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;

    // Dictionary entries. Looking up in anything but a dictionary finds nothing; a null value
    // becomes a dictionary on its first set, any other kind refuses.
    const Value* find(std::string_view key) const;
    const Value& operator[](std::string_view key) const;  // a null value when absent
    bool set(std::string key, Value value);
    bool remove(std::string_view key);  // whether an entry went

    // A one-line readable form for logs, e.g. {KeepAlive = true; Name = "x"; List = (1, 2.5)}.
    std::string description() const;

    // Integers compare by number, whatever their signedness; otherwise kind and content.
    friend bool operator==(const Value& left, const Value& right);

  private:
    using Storage =
        std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                     Date, std::shared_ptr<Array>, std::shared_ptr<Dictionary>>;

    Dictionary& mutableDictionary();

    Storage storage_;
};

std::ostream& operator<<(std::ostream& stream, const Value& value);

}  // namespace platform
