#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/client/STVClientRepository.h"

// The client record in the private keychain: a generic-password item whose account is the
// client name and whose service is serviceIdentifier_, holding the client's name and ids as an
// archived dictionary (a binary property list).
class STVClientRepositoryKeyChainImpl : public STVClientRepository {
  public:
    static constexpr const char* kClientNameKey = "kClientNameKey";
    static constexpr const char* kClientIdKey = "kClientIdKey";
    static constexpr const char* kAccountIdKey = "kAccountIdKey";
    static constexpr const char* kRecordAccessDescription = "Credentials of Stovari user";

    // Reads only: without a keychain there is no record, and no keychain is made.
    std::shared_ptr<STVClientImpl> restoreClientWithName(
        const std::optional<std::string>& name) override;
    bool storeClient(const std::shared_ptr<STVClientImpl>& client) override;
    bool removeStoredClientWithName(const std::optional<std::string>& name) override;

    std::optional<std::string> dataFromClient(const std::shared_ptr<STVClientImpl>& client) const;
    std::shared_ptr<STVClientImpl> clientFromData(const std::optional<std::string>& data) const;

  private:
    const std::string serviceIdentifier_ = "com.stovari.Stovari";
};
