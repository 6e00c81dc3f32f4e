// UpdateLauncher: installs the update a user downloaded, as root. The root daemon starts it
// with the package path, "-silentMode", "-realUserUID" and the user's id.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "update/UpdateLauncher.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto options = UpdateLauncher::parse(arguments, getuid());
    if (!options) {
        std::fprintf(stderr,
                     "Usage: <path to update package> -silentMode -realUserUID <user id>\n");
        return UpdateLauncher::kUsage;
    }
    return UpdateLauncher::run(*options);
}
