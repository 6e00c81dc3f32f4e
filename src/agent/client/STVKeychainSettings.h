#pragma once

#include <string>

// The two secrets of the client layer: the password of the private keychain, and the pass
// phrase that protects the certificate container on its way from the service. Both are
// settings of the agent's preferences with fixed defaults shared by every program that opens
// the keychain. Neither is ever written to a log or an error.
class STVKeychainSettings {
  public:
    static constexpr const char* kKeychainPasswordKey = "KeychainPassword";
    static constexpr const char* kCertificatePassPhraseKey = "CertificatePassPhrase";

    static std::string keychainPassword();
    static std::string certificatePassPhrase();
};
