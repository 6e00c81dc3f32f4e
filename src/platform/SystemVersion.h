#pragma once

#include <string>

namespace platform {

// The version of the running system: the distribution's version (VERSION_ID of
// /etc/os-release, "12" on Debian 12), read as up to three numbers; a number that cannot be
// read stays 0.
class SystemVersion {
  public:
    int major = 0;
    int minor = 0;
    int bugFix = 0;

    static SystemVersion current();
    static SystemVersion fromOsRelease(const std::string& path);
};

}  // namespace platform
