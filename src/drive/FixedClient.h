#pragma once

#include <memory>
#include <string>

#include "agent/client/STVClient.h"

// A client whose identity is given whole (a certificate and key from files): what the drive
// mounted for development and tests logs in as.
class FixedClient : public STVClient {
  public:
    FixedClient(std::string clientId, std::shared_ptr<const platform::Identity> identity)
        : clientId_(std::move(clientId)), identity_(std::move(identity)) {}

    std::string clientName() const override { return clientId_; }
    std::string clientId() const override { return clientId_; }
    std::string accountId() const override { return ""; }
    bool copyIdentityRequestsCanceled() const override { return false; }
    void copyIdentityOnSuccess(IdentitySuccess onSuccess, IdentityError, IdentityCancel) override {
        if (onSuccess) onSuccess(identity_);
    }
    void cancelAllCopyIdentityRequests() override {}
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>&) override {}
    void invalidateAllIdentities() override {}
    bool isDevicesForClientConfigured() override { return true; }
    void setDevicesForClientConfigured() override {}

  private:
    std::string clientId_;
    std::shared_ptr<const platform::Identity> identity_;
};
