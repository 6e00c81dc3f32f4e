#pragma once

#include <string>
#include <utility>

#include "agent/client/STVClient.h"

namespace testsupport {

// A client with fixed names and no identity, for code that only hands a client on or reads
// its names.
class FixedClient : public STVClient {
  public:
    explicit FixedClient(std::string accountId = "account-1", std::string clientId = "client-1")
        : accountId_(std::move(accountId)), clientId_(std::move(clientId)) {}
    std::string clientName() const override { return "tester"; }
    std::string clientId() const override { return clientId_; }
    std::string accountId() const override { return accountId_; }
    bool copyIdentityRequestsCanceled() const override { return false; }
    void copyIdentityOnSuccess(IdentitySuccess, IdentityError, IdentityCancel) override {}
    void cancelAllCopyIdentityRequests() override {}
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>&) override {}
    void invalidateAllIdentities() override {}
    bool isDevicesForClientConfigured() override { return false; }
    void setDevicesForClientConfigured() override {}

  private:
    std::string accountId_;
    std::string clientId_;
};

}  // namespace testsupport
