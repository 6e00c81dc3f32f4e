#include "agent/client/STVKeychainSettings.h"

#include "common/STVUserDefaults.h"

namespace {

// A keychain opens only with the password it was made with: these never change.
constexpr const char* kDefaultKeychainPassword = "quorvesk";
constexpr const char* kDefaultCertificatePassPhrase = "Tulvenmarsk";

std::string setting(const char* key, const char* fallback) {
    platform::Value value = STVUserDefaults::standardUserDefaults().objectForKey(key);
    const std::string* text = value.asText();
    return text && !text->empty() ? *text : fallback;
}

}  // namespace

std::string STVKeychainSettings::keychainPassword() {
    return setting(kKeychainPasswordKey, kDefaultKeychainPassword);
}

std::string STVKeychainSettings::certificatePassPhrase() {
    return setting(kCertificatePassPhraseKey, kDefaultCertificatePassPhrase);
}
