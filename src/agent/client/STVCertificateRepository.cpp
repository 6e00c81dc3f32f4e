/*
 * Finds, stores and deletes certificate identities in the application keychain, matching a client
 * id against an identity's common name. The lookup and the two-argument removal share isIdentity,
 * so a missing identity or id matches nothing. A keychain that cannot be opened reads as "not
 * found" or "not done". The class keeps no state between calls, so a short-lived instance works on
 * the same identities as a long-lived one.
 */
#include "agent/client/STVCertificateRepository.h"

#include "agent/client/ApplicationKeychain.h"

std::shared_ptr<const platform::Identity> STVCertificateRepository::copyIdentityForClientId(
    const std::optional<std::string>& clientId) {
    if (!clientId) return nullptr;
    auto keychain = copyApplicationKeychain();
    if (!keychain) return nullptr;
    for (const auto& identity : keychain->identities())
        if (isIdentity(identity, clientId)) return identity;
    return nullptr;
}

bool STVCertificateRepository::isIdentity(const std::shared_ptr<const platform::Identity>& identity,
                                          const std::optional<std::string>& clientId) {
    return identity && clientId && identity->commonName() == *clientId;
}

bool STVCertificateRepository::removeIdentity(
    const std::shared_ptr<const platform::Identity>& identity) {
    if (!identity) return false;
    auto keychain = copyApplicationKeychain();
    return keychain && keychain->deleteIdentity(*identity);
}

bool STVCertificateRepository::removeIdentity(
    const std::shared_ptr<const platform::Identity>& identity,
    const std::optional<std::string>& clientId) {
    return isIdentity(identity, clientId) && removeIdentity(identity);
}

void STVCertificateRepository::removeAllIdentitiesForClientId(
    const std::optional<std::string>& clientId) {
    if (!clientId) return;
    // Each pass looks up the first match again: with two identities named "c1" the loop deletes
    // one, then the other, and ends when the third lookup gives null. A failed deletion has to end
    // it too, or the same identity would be found for ever.
    while (auto identity = copyIdentityForClientId(clientId))
        if (!removeIdentity(identity)) return;
}

void STVCertificateRepository::removeAllIdentitiesExeptIdentityForClientId(
    const std::optional<std::string>& clientId) {
    auto keychain = copyApplicationKeychain();
    if (!keychain) return;
    for (const auto& identity : keychain->identities())
        if (!clientId || identity->commonName() != *clientId) keychain->deleteIdentity(*identity);
}

void STVCertificateRepository::prepareKeychain() {
    copyApplicationKeychain();
}

bool STVCertificateRepository::storeIdentityFromPKCS12Data(const std::optional<std::string>& data,
                                                           const std::string& password,
                                                           STVError* error) {
    // Missing data becomes a null identity, so storeIdentity reports it the same way as an
    // identity the keychain refuses.
    return storeIdentity(data ? platform::Identity::createWithPKCS12(*data, password) : nullptr,
                         error);
}

bool STVCertificateRepository::storeIdentity(
    const std::shared_ptr<const platform::Identity>& identity, STVError* error) {
    bool stored = false;
    if (identity) {
        if (auto keychain = copyApplicationKeychain())
            stored = keychain->importIdentity(*identity,
                                              createSecAccessForAll(kIdentityAccessDescription));
    }
    if (!stored && error) *error = clientErrorWithCode(2);
    return stored;
}
