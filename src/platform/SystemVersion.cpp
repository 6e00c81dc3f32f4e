/*
 * Reads the distribution's version from an os-release file into three numbers; a missing file or
 * field leaves zeros.
 */
#include "platform/SystemVersion.h"

#include <cstdlib>
#include <fstream>

namespace platform {

SystemVersion SystemVersion::fromOsRelease(const std::string& path) {
    SystemVersion version;
    std::ifstream in(path);
    std::string line;
    std::string value;
    while (std::getline(in, line)) {
        // 11 is the length of "VERSION_ID="; if the key occurs twice, the last one wins.
        if (line.rfind("VERSION_ID=", 0) == 0) value = line.substr(11);
    }
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
    int* parts[] = {&version.major, &version.minor, &version.bugFix};
    const char* at = value.c_str();
    // The value "22.04" in quotes gives 22, 4 and 0: strtol() stops at the closing quote, so only
    // the opening one was removed.
    for (int* part : parts) {
        if (*at < '0' || *at > '9') break;
        char* end = nullptr;
        *part = static_cast<int>(std::strtol(at, &end, 10));
        if (*end != '.') break;
        at = end + 1;
    }
    return version;
}

SystemVersion SystemVersion::current() {
    SystemVersion version = fromOsRelease("/etc/os-release");
    // A major number of 0 is taken as nothing read.
    if (version.major == 0) version = fromOsRelease("/usr/lib/os-release");
    return version;
}

}  // namespace platform
