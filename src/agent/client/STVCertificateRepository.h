#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connector/STVError.h"
#include "platform/Identity.h"

// The identities of the private keychain. A client's identity is the one whose certificate's
// common name is the client id. Every operation opens the keychain anew.
class STVCertificateRepository {
  public:
    static constexpr const char* kIdentityAccessDescription = "Certificate of Stovari user";

    std::shared_ptr<const platform::Identity> copyIdentityForClientId(
        const std::optional<std::string>& clientId);
    bool removeIdentity(const std::shared_ptr<const platform::Identity>& identity,
                        const std::optional<std::string>& clientId);
    void removeAllIdentitiesForClientId(const std::optional<std::string>& clientId);
    // With no id, every identity goes.
    void removeAllIdentitiesExeptIdentityForClientId(const std::optional<std::string>& clientId);
    // Makes the keychain when it is missing. Making one derives its key, which takes some ten
    // milliseconds: done ahead, off the caller's way, storing the first identity does not.
    static void prepareKeychain();
    // On failure `error` (when given) receives client error 2.
    bool storeIdentityFromPKCS12Data(const std::optional<std::string>& data,
                                     const std::string& password, STVError* error);
    bool storeIdentity(const std::shared_ptr<const platform::Identity>& identity, STVError* error);
    bool removeIdentity(const std::shared_ptr<const platform::Identity>& identity);
    bool isIdentity(const std::shared_ptr<const platform::Identity>& identity,
                    const std::optional<std::string>& clientId);
};
