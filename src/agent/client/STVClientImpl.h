#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVClient.h"
#include "agent/client/STVClientImplDelegate.h"
#include "platform/Scheduler.h"

// The logged-in client: its name, client id and account id, and the requests waiting for its
// identity. An identity the delegate has at hand is given at once; otherwise the first waiter
// makes one identity demand of the delegate, delivered later on the client's scheduler, and the
// answer, an error or a cancellation then reaches every waiter at once. Waiters may come from
// any thread; call-backs run without the client's lock held.
class STVClientImpl : public STVClient, public std::enable_shared_from_this<STVClientImpl> {
    struct Passkey {};

  public:
    static constexpr const char* kSTVKeyForArrayOfAccountIdsWithConfiguredDevices =
        "kSTVKeyForArrayOfAccountIdsWithConfiguredDevices";

    // Nothing when a name or id is missing or empty. Identity demands are delivered by
    // `scheduler` (the main loop's unless given).
    static std::shared_ptr<STVClientImpl> create(
        const std::optional<std::string>& clientName, const std::optional<std::string>& clientId,
        const std::optional<std::string>& accountId,
        std::shared_ptr<platform::Scheduler> scheduler = nullptr);
    STVClientImpl(Passkey, std::string clientName, std::string clientId, std::string accountId,
                  std::shared_ptr<platform::Scheduler> scheduler);
    ~STVClientImpl() override;

    std::string clientName() const override;
    std::string clientId() const override;
    std::string accountId() const override;
    bool copyIdentityRequestsCanceled() const override;
    void copyIdentityOnSuccess(IdentitySuccess onSuccess, IdentityError onError,
                               IdentityCancel onCancel) override;
    void cancelAllCopyIdentityRequests() override;
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity) override;
    void invalidateAllIdentities() override;
    // Whether this computer configured the account's devices, from the system-wide list; true when
    // that list cannot be both read and written.
    bool isDevicesForClientConfigured() override;
    void setDevicesForClientConfigured() override;

    // For the login state only.
    STVClientImplDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(STVClientImplDelegate* delegate) { delegate_.store(delegate); }
    // An empty id is ignored.
    void setClientId(const std::string& clientId);
    bool identityIsWaited() const;
    void identityReceived(const std::shared_ptr<const platform::Identity>& identity);
    void identityReceivedWithError(const STVError& error);

  private:
    struct Waiters {
        std::vector<IdentitySuccess> success;
        std::vector<IdentityError> error;
        std::vector<IdentityCancel> cancel;
    };
    // Empties the waiters and ends the demand; nothing when none is outstanding.
    std::optional<Waiters> takeWaiters();

    const std::string clientName_;
    std::string clientId_;  // guarded by lock_
    const std::string accountId_;
    const std::shared_ptr<platform::Scheduler> scheduler_;
    std::atomic<STVClientImplDelegate*> delegate_{nullptr};

    mutable std::mutex lock_;
    bool getIdentityInProgress_ = false;
    Waiters waiters_;
    std::shared_ptr<platform::Scheduler::Task> scheduledDemand_;
    bool copyIdentityRequestsCanceled_ = false;
    bool isDevicesForClientConfigured_ = false;
};
