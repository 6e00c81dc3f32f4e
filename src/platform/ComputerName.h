#pragma once

#include <string>

namespace platform {

// The computer's name as people see it: the "pretty" host name that the desktop's settings
// let the user give (PRETTY_HOSTNAME in /etc/machine-info), else the host name. Read anew at
// every call, so a renamed computer shows its new name.
class ComputerName {
  public:
    static std::string localizedName();
    // The same from another machine-info file.
    static std::string localizedNameFrom(const std::string& machineInfoPath);
    // The text in upper case, letters beyond ASCII included; bytes that are not UTF-8 stay.
    static std::string upperCase(const std::string& text);
};

}  // namespace platform
