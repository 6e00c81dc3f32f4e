#include "agent/client/ApplicationKeychain.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/client/STVKeychainSettings.h"
#include "common/STVLogger.h"
#include "platform/SecretStore.h"
#include "platform/SystemPaths.h"

namespace {

using platform::Keychain;
using platform::SecretStore;
using Kind = Keychain::PasswordKind;

constexpr const char* kKeychainName = "stovari.keychain";

std::string keychainPath(const std::string& folder) {
    return (std::filesystem::path(folder) / kKeychainName).string();
}
constexpr const char* kSecretLabel = "Stovari keychain password";
constexpr std::size_t kSecretBytes = 32;
// A keychain that another program sets aside or migrates meanwhile is looked at again.
constexpr int kAttempts = 4;

const SecretStore::Attributes& secretAttributes() {
    static const SecretStore::Attributes attributes{{"application", "com.stovari.Stovari"},
                                                    {"purpose", "keychain-password"}};
    return attributes;
}

// Makes the folder and every missing one above it, each private to the user.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    std::filesystem::path folder;
    for (const auto& name : std::filesystem::path(path)) {
        folder /= name;
        if (folder == folder.root_path()) continue;
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

void logLine(unsigned level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", "[ApplicationKeychain] " + message, false);
}

std::optional<std::string> randomPassword() {
    unsigned char bytes[kSecretBytes];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// The keychain password kept in the session's secret store; with `make`, one is made and
// stored when the store has none. An answer that found the password, or found no store, is
// kept for the process (for the session bus it was given on).
SecretStore::Lookup storedPassword(bool make) {
    static std::mutex lock;
    static std::map<std::string, SecretStore::Lookup> known;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string busAddress = bus ? bus : "";
    std::lock_guard guard(lock);
    if (auto it = known.find(busAddress); it != known.end()) return it->second;

    SecretStore store;
    SecretStore::Lookup lookup = store.find(secretAttributes());
    if (lookup.status == SecretStore::Status::Missing && make) {
        auto fresh = randomPassword();
        auto stored = fresh ? store.store(kSecretLabel, secretAttributes(), *fresh)
                            : SecretStore::Status::Unavailable;
        // Read back: should two programs store one at once, both use the one the store keeps.
        lookup = stored == SecretStore::Status::Found ? store.find(secretAttributes())
                                                      : SecretStore::Lookup{stored, {}};
    }
    if (lookup.status == SecretStore::Status::Found ||
        lookup.status == SecretStore::Status::Unavailable)
        known[busAddress] = lookup;
    return lookup;
}

std::string asideName() {
    std::time_t now = std::time(nullptr);
    std::tm calendar{};
    gmtime_r(&now, &calendar);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &calendar);
    return std::string(kKeychainName) + ".unreadable-" + stamp;
}

// Keeps a keychain that cannot be opened under a dated name, so that a new one can be made.
// True when it is gone from its name (also when another program moved it first).
bool setAside(const std::string& folder, const std::string& reason) {
    std::string name = asideName();
    for (int suffix = 2; suffix < 10; ++suffix) {
        if (Keychain::setAside(folder, kKeychainName, name)) {
            logLine(STVLogLevelWarn,
                    "The keychain " + keychainPath(folder) + " cannot be used (" + reason +
                        "). It is kept as " + name +
                        "; a new keychain is made, and the login must be made again.");
            return true;
        }
        if (errno == ENOENT) return true;
        if (errno != EEXIST) break;
        name = asideName() + "-" + std::to_string(suffix);
    }
    logLine(STVLogLevelError, "The keychain " + keychainPath(folder) + " cannot be used (" +
                                  reason + ") and could not be set aside.");
    return false;
}

void warnStoreMissing(SecretStore::Status status) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    logLine(STVLogLevelWarn,
            std::string("The keychain's password is kept in the session's secret store, "
                        "which is ") +
                (status == SecretStore::Status::Locked ? "locked" : "not running") +
                ": the keychain cannot be opened now.");
}

// Moves a keychain sealed with the fixed password over to a password of the secret store.
// False when that failed: the file changed meanwhile, or could not be written.
bool migrate(Keychain& keychain) {
    SecretStore::Lookup stored = storedPassword(true);
    if (stored.status != SecretStore::Status::Found) return true;
    if (keychain.changePassword(stored.secret, Kind::Stored)) {
        logLine(STVLogLevelInfo,
                "The keychain's password is now kept in the session's secret store.");
        return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<Keychain> copyApplicationKeychain(bool makeIfMissing) {
    auto folder = platform::paths::userKeychains();
    if (!folder || !makeFolders(*folder)) return nullptr;
    const std::string fixedPassword = STVKeychainSettings::keychainPassword();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Keychain::OpenResult result;
        auto kind = Keychain::passwordKind(*folder, kKeychainName, &result);
        if (result == Keychain::OpenResult::Missing) {
            if (!makeIfMissing) return nullptr;
            SecretStore::Lookup stored = storedPassword(true);
            auto made = stored.status == SecretStore::Status::Found
                            ? Keychain::create(*folder, kKeychainName, stored.secret, Kind::Stored)
                            : Keychain::create(*folder, kKeychainName, fixedPassword, Kind::Fixed);
            if (made) return made;
            continue;  // another program made it first
        }
        if (result == Keychain::OpenResult::Refused) {
            if (!setAside(*folder, "it is no keychain file")) return nullptr;
            continue;
        }
        if (result != Keychain::OpenResult::Opened) return nullptr;

        std::string password = fixedPassword;
        if (*kind == Kind::Stored) {
            SecretStore::Lookup stored = storedPassword(false);
            if (stored.status == SecretStore::Status::Missing) {
                if (!setAside(*folder, "its password is no longer in the session's secret store"))
                    return nullptr;
                continue;
            }
            if (stored.status != SecretStore::Status::Found) {
                warnStoreMissing(stored.status);
                return nullptr;
            }
            password = stored.secret;
        }
        auto keychain = Keychain::open(*folder, kKeychainName, password, &result);
        if (!keychain) {
            if (result == Keychain::OpenResult::Refused) {
                if (!setAside(*folder, "it does not open with its password")) return nullptr;
                continue;
            }
            if (result == Keychain::OpenResult::Missing) continue;
            return nullptr;
        }
        if (*kind == Kind::Fixed && !migrate(*keychain) &&
            Keychain::passwordKind(*folder, kKeychainName, &result) != Kind::Fixed)
            continue;  // migrated by another program meanwhile
        return keychain;
    }
    return nullptr;
}

std::optional<Keychain::Access> createSecAccessForAll(const std::string& description) {
    const std::filesystem::path programs = platform::paths::productFolder();
    return Keychain::Access{description, {programs / "StovariAgent", programs / "sDrive"}};
}
