#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace sdbus {
class Message;
}

// How values travel on the bus. Where a method or signal declares a D-Bus type, a value of the
// matching kind is written as that type:
//   b bool; y n q i u x t any integer (signed or unsigned) that fits; d real; s text;
//   ay data; aT array whose items fit T; a{sT} dictionary whose values fit T; v any value.
// Inside a variant (v) every kind has one form of its own, so it comes back as the same kind:
//   null       (s)   ("null")
//   bool       b
//   integer    x
//   unsigned   t
//   real       d
//   text       s
//   data       ay
//   date       (sd)  ("date", seconds since 2001-01-01 00:00:00 UTC)
//   array      av
//   dictionary a{sv}
// The bus refuses values nested more than 64 containers deep and drops the connection that
// sends one; an array or dictionary that would go that deep travels as (say) ("packed", bytes)
// in a compact form of its own instead, so that deep folder trees still cross whole.
//
// Text must be UTF-8 without NUL, as the bus demands; a value holding other text does not fit
// anywhere. Reading takes every basic type (o and g as text) and refuses file descriptors,
// dictionaries with keys other than text, and structures other than the three above.
namespace platform::ipc {

// The complete types of a signature; nothing when it is malformed or holds a type outside the
// list above.
std::optional<std::vector<std::string>> splitSignature(std::string_view signature);

// Whether `value` can be written as the complete type `type`.
bool fits(const Value& value, std::string_view type);

// Writes `value` as `type`; false, with the message left unusable, when it does not fit.
bool appendValue(sdbus::Message& message, std::string_view type, const Value& value);

// Reads the next complete value; nothing when there is none or it has no form as a value.
std::optional<Value> readValue(sdbus::Message& message);
// Reads the values left in the message; nothing when one of them has no form as a value.
std::optional<std::vector<Value>> readValues(sdbus::Message& message);

}  // namespace platform::ipc
