#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where a vended object lives on the session bus. A port name (any text, such as
// "com.Stovari.client.connection.alice.7") becomes a bus name by escaping each of its
// "."-separated elements on its own:
//   - ASCII letters stay; ASCII digits and "-" stay except as an element's first byte;
//   - every other byte, and a digit or "-" that would start an element, becomes "_" and two
//     upper-case hexadecimal digits ("_" itself becomes "_5F", a leading "7" "_37");
//   - an empty element becomes a lone "_".
// So "com.Stovari.client.connection.alice.7" is owned as
// "com.Stovari.client.connection.alice._37". Every escaped element starts with a letter or "_"
// and holds only [A-Za-z0-9_-], and no two port names share a bus name. A port name with fewer
// than two elements, or whose bus name would exceed the bus's 255 bytes, has none.
namespace platform::ipc {

// The one object a server vends, and the one interface it implements.
inline constexpr std::string_view kObjectPath = "/com/Stovari/client/connection";
inline constexpr std::string_view kInterfaceName = "com.Stovari.client.connection";

std::optional<std::string> busNameForPortName(std::string_view portName);
// The inverse: nothing for a bus name that no port name escapes to.
std::optional<std::string> portNameForBusName(std::string_view busName);

// Whether `name` may be a method or signal name: letters, digits and "_", not starting with a
// digit, at most 255 bytes.
bool isValidMemberName(std::string_view name);
// Whether `name` may name a bus error: two or more "."-separated elements of letters, digits
// and "_", none empty or starting with a digit, at most 255 bytes.
bool isValidErrorName(std::string_view name);

}  // namespace platform::ipc
