#pragma once

// The service manager's user units of the system's programs.
namespace STVUserUnits {

inline constexpr const char* kAgentUnit = "com.stovari.agent.service";
inline constexpr const char* kDriveUnit = "com.stovari.sDrive.service";
inline constexpr const char* kMenuUnit = "com.stovari.menu.service";

}  // namespace STVUserUnits
