#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/STVError.h"
#include "platform/Identity.h"

// The logged-in client as the request service and the managers see it: its names, and its
// identity (the certificate whose common name is the client id), which it looks up when a
// server asks for it.
class STVClient {
  public:
    using IdentitySuccess = std::function<void(std::shared_ptr<const platform::Identity>)>;
    using IdentityError = std::function<void(const STVError&)>;
    using IdentityCancel = std::function<void()>;

    virtual ~STVClient() = default;

    virtual std::string clientName() const = 0;
    virtual std::string clientId() const = 0;
    virtual std::string accountId() const = 0;
    // True once the waiting identity demands were cancelled; requests of the client then fail.
    virtual bool copyIdentityRequestsCanceled() const = 0;
    // Registers one waiter; exactly one of the given call-backs runs later (any may be empty).
    virtual void copyIdentityOnSuccess(IdentitySuccess onSuccess, IdentityError onError,
                                       IdentityCancel onCancel) = 0;
    virtual void cancelAllCopyIdentityRequests() = 0;
    virtual void invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity) = 0;
    // The server refused the identity offered: look it up anew next time.
    virtual void invalidateAllIdentities() = 0;
    virtual bool isDevicesForClientConfigured() = 0;
    virtual void setDevicesForClientConfigured() = 0;
};
