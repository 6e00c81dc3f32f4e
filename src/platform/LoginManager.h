#pragma once

#include <string>

#include "platform/FileDescriptor.h"

namespace sdbus {
class IProxy;
}  // namespace sdbus

// The login manager (logind) on the system bus: its names, and its inhibitor locks, shared by
// the classes that ask it.
namespace platform::loginManager {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObjectPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

struct Inhibitor {
    std::string what;  // "sleep", "shutdown", "idle:sleep", ...
    std::string who;
    std::string why;
    std::string mode;  // "block" or "delay"
};

// Takes the lock through `manager` (a proxy of kService at kObjectPath); it holds while the
// returned descriptor is open. A closed descriptor when the manager handed none back; throws
// sdbus::Error when the manager could not be asked or refused.
FileDescriptor inhibit(sdbus::IProxy& manager, const Inhibitor& inhibitor);

}  // namespace platform::loginManager
