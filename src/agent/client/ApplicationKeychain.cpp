#include "agent/client/ApplicationKeychain.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/client/STVKeychainSettings.h"
#include "platform/SystemPaths.h"

namespace {

constexpr const char* kKeychainName = "stovari.keychain";

// Makes the folder and every missing one above it, each private to the user.
bool makeFolders(const std::string& path) {
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

}  // namespace

std::unique_ptr<platform::Keychain> copyApplicationKeychain() {
    auto folder = platform::paths::userKeychains();
    if (!folder || !makeFolders(*folder)) return nullptr;
    const std::string password = STVKeychainSettings::keychainPassword();
    // A second try covers another program making the file between the two steps.
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::Keychain::OpenResult result;
        auto keychain = platform::Keychain::open(*folder, kKeychainName, password, &result);
        if (keychain) return keychain;
        if (result != platform::Keychain::OpenResult::Missing) return nullptr;
        keychain = platform::Keychain::create(*folder, kKeychainName, password);
        if (keychain) return keychain;
    }
    return nullptr;
}

std::optional<platform::Keychain::Access> createSecAccessForAll(const std::string& description) {
    const std::string programs = platform::paths::productFolder();
    return platform::Keychain::Access{description,
                                      {programs + "/StovariAgent", programs + "/sDrive"}};
}
