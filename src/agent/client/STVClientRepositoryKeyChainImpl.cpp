/*
 * Saves, reads and deletes the client's record as a keychain item found by client name and
 * serviceIdentifier_. Storing goes from client to property list to keychain, and restoring takes
 * the same way back. Failures come back as null or false, without a reason.
 */
#include "agent/client/STVClientRepositoryKeyChainImpl.h"

#include "agent/client/ApplicationKeychain.h"
#include "agent/client/STVClientImpl.h"
#include "platform/PropertyList.h"

std::shared_ptr<STVClientImpl> STVClientRepositoryKeyChainImpl::restoreClientWithName(
    const std::optional<std::string>& name) {
    // Without a name there is no account to look up, so the keychain is not even opened.
    if (!name) return nullptr;
    auto keychain = copyApplicationKeychain(false);
    if (!keychain) return nullptr;
    return clientFromData(keychain->genericPassword(*name, serviceIdentifier_));
}

bool STVClientRepositoryKeyChainImpl::storeClient(const std::shared_ptr<STVClientImpl>& client) {
    auto data = dataFromClient(client);
    // Also covers a null client, for which dataFromClient gives nothing; client is dereferenced
    // further down.
    if (!data) return false;
    auto keychain = copyApplicationKeychain();
    if (!keychain) return false;
    const std::string name = client->clientName();
    // An existing item is replaced first, and one is added only if that fails, as on the first
    // login. The access description is thus used only for a new item.
    return keychain->replaceGenericPassword(name, serviceIdentifier_, *data) ||
           keychain->addGenericPassword(name, serviceIdentifier_, *data,
                                        createSecAccessForAll(kRecordAccessDescription));
}

bool STVClientRepositoryKeyChainImpl::removeStoredClientWithName(
    const std::optional<std::string>& name) {
    if (!name) return false;
    auto keychain = copyApplicationKeychain();
    return keychain && keychain->deleteGenericPasswords(*name, serviceIdentifier_);
}

std::optional<std::string> STVClientRepositoryKeyChainImpl::dataFromClient(
    const std::shared_ptr<STVClientImpl>& client) const {
    if (!client) return std::nullopt;
    return platform::plist::toBinary(platform::Value::dictionary({
        {kClientNameKey, client->clientName()},
        {kClientIdKey, client->clientId()},
        {kAccountIdKey, client->accountId()},
    }));
}

std::shared_ptr<STVClientImpl> STVClientRepositoryKeyChainImpl::clientFromData(
    const std::optional<std::string>& data) const {
    if (!data) return nullptr;
    auto archived = platform::plist::fromBytes(*data);
    if (!archived) return nullptr;
    // A key that is missing or holds something other than text becomes nullopt, and create() is
    // left to deal with it.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const std::string* value = (*archived)[key].asText();
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    return STVClientImpl::create(text(kClientNameKey), text(kClientIdKey), text(kAccountIdKey));
}
