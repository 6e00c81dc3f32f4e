#pragma once

#include <string>
#include <utility>

#include "agent/client/STVClient.h"

namespace testsupport {

// A logged-in client with fixed names and no identity: for code that only hands a client on,
// reads its ids, or remembers whether its devices were set up.
class AccountClient : public STVClient {
  public:
    explicit AccountClient(std::string accountId, std::string clientId = "CLIENT")
        : accountId_(std::move(accountId)), clientId_(std::move(clientId)) {}
    std::string clientName() const override { return "tester"; }
    std::string clientId() const override { return clientId_; }
    std::string accountId() const override { return accountId_; }
    bool copyIdentityRequestsCanceled() const override { return false; }
    void copyIdentityOnSuccess(IdentitySuccess, IdentityError, IdentityCancel) override {}
    void cancelAllCopyIdentityRequests() override {}
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>&) override {}
    void invalidateAllIdentities() override {}
    bool isDevicesForClientConfigured() override { return devicesConfigured; }
    void setDevicesForClientConfigured() override { devicesConfigured = true; }

    bool devicesConfigured = false;

  private:
    std::string accountId_;
    std::string clientId_;
};

}  // namespace testsupport
