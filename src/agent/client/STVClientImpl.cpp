/*
 * Collects the call-backs waiting for an identity and settles them in batches.
 * copyIdentityOnSuccess queues them and starts a demand; an identity, an error or a cancellation
 * takes the whole batch through takeWaiters and runs one of its three lists.
 * getIdentityInProgress_ is true exactly while a batch is open, so of two competing answers the
 * second finds nothing. The same lock guards the client id and the remembered flag about
 * configured devices, which is backed by a list in the shared user defaults.
 */
#include "agent/client/STVClientImpl.h"

#include <algorithm>

#include "common/STVUserDefaults.h"

std::shared_ptr<STVClientImpl> STVClientImpl::create(
    const std::optional<std::string>& clientName, const std::optional<std::string>& clientId,
    const std::optional<std::string>& accountId, std::shared_ptr<platform::Scheduler> scheduler) {
    // Without any of them no request could name the client, so there is no client.
    if (!clientName || !clientId || !accountId || clientName->empty() || clientId->empty() ||
        accountId->empty())
        return nullptr;
    return std::make_shared<STVClientImpl>(
        Passkey{}, *clientName, *clientId, *accountId,
        scheduler ? std::move(scheduler) : platform::Scheduler::main());
}

STVClientImpl::STVClientImpl(Passkey, std::string clientName, std::string clientId,
                             std::string accountId, std::shared_ptr<platform::Scheduler> scheduler)
    : clientName_(std::move(clientName)),
      clientId_(std::move(clientId)),
      accountId_(std::move(accountId)),
      scheduler_(std::move(scheduler)) {}

STVClientImpl::~STVClientImpl() {
    platform::Scheduler::cancel(scheduledDemand_);
}

std::string STVClientImpl::clientName() const {
    return clientName_;
}

std::string STVClientImpl::clientId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return clientId_;
}

std::string STVClientImpl::accountId() const {
    return accountId_;
}

void STVClientImpl::setClientId(const std::string& clientId) {
    if (clientId.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    clientId_ = clientId;
}

bool STVClientImpl::copyIdentityRequestsCanceled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return copyIdentityRequestsCanceled_;
}

bool STVClientImpl::identityIsWaited() const {
    std::lock_guard<std::mutex> guard(lock_);
    return getIdentityInProgress_;
}

void STVClientImpl::copyIdentityOnSuccess(IdentitySuccess onSuccess, IdentityError onError,
                                          IdentityCancel onCancel) {
    STVClientImplDelegate* delegate = this->delegate();
    if (!delegate) return;
    // Asked before lock_ is taken: the mutex is not recursive, so a delegate that called
    // clientId() from here would otherwise block for ever.
    if (auto identity = delegate->identityAtHand(*this)) {
        if (onSuccess) onSuccess(std::move(identity));
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.success.push_back(std::move(onSuccess));
    waiters_.error.push_back(std::move(onError));
    waiters_.cancel.push_back(std::move(onCancel));
    // Only the first waiter of a batch gets past this line. Three requests arriving together leave
    // three entries in each list but schedule one demand.
    if (getIdentityInProgress_) return;
    getIdentityInProgress_ = true;
    // Later, never inside the caller: the request service asks from inside its connection.
    std::weak_ptr<STVClientImpl> weak = weak_from_this();
    // The lock is still held here, so the scheduler must not run the task inside after(): the
    // demand can lead to takeWaiters, which needs the same lock. The weak pointer lets the client
    // be destroyed while the demand is queued.
    scheduledDemand_ = scheduler_->after(platform::Scheduler::Duration::zero(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (STVClientImplDelegate* demanded = self->delegate())
            demanded->identityRequestedByClient(*self);
    });
}

std::optional<STVClientImpl::Waiters> STVClientImpl::takeWaiters() {
    std::shared_ptr<platform::Scheduler::Task> scheduled;
    Waiters taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!getIdentityInProgress_) return std::nullopt;
        // The flag and the lists change under one lock, so a waiter added while the taken
        // call-backs run opens a new batch with its own demand instead of being lost.
        getIdentityInProgress_ = false;
        taken = std::move(waiters_);
        waiters_ = Waiters();
        scheduled = std::move(scheduledDemand_);
    }
    // An answer given before the demand was delivered settles it.
    platform::Scheduler::cancel(scheduled);
    return taken;
}

void STVClientImpl::identityReceived(const std::shared_ptr<const platform::Identity>& identity) {
    auto taken = takeWaiters();
    if (!taken) return;
    for (auto& success : taken->success)
        if (success) success(identity);
}

void STVClientImpl::identityReceivedWithError(const STVError& error) {
    auto taken = takeWaiters();
    if (!taken) return;
    for (auto& failure : taken->error)
        if (failure) failure(error);
}

void STVClientImpl::cancelAllCopyIdentityRequests() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!getIdentityInProgress_) return;
        // Set before the batch is taken, so a cancel call-back that asks
        // copyIdentityRequestsCanceled() already gets true. If another answer takes the batch
        // between the two locked steps, takeWaiters returns nothing and no cancel call-back runs.
        copyIdentityRequestsCanceled_ = true;
    }
    auto taken = takeWaiters();
    if (!taken) return;
    for (auto& cancel : taken->cancel)
        if (cancel) cancel();
}

void STVClientImpl::invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity) {
    if (STVClientImplDelegate* delegate = this->delegate())
        delegate->invalidateIdentity(identity, *this);
}

void STVClientImpl::invalidateAllIdentities() {
    if (STVClientImplDelegate* delegate = this->delegate())
        delegate->invalidateAllIdentitiesForClient(*this);
}

bool STVClientImpl::isDevicesForClientConfigured() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (isDevicesForClientConfigured_) return true;
    }
    STVUserDefaults& shared = STVUserDefaults::standardSharedDefaults();
    bool configured = true;
    if (shared.isReadableAndWriteable()) {
        platform::Value list =
            shared.objectForKey(kSTVKeyForArrayOfAccountIdsWithConfiguredDevices);
        const platform::Value::Array* ids = list.asArray();
        configured =
            ids && std::find(ids->begin(), ids->end(), platform::Value(accountId_)) != ids->end();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Only a yes is remembered. After a no the list is read again at the next call, so an entry
    // added by then is seen.
    if (configured) isDevicesForClientConfigured_ = true;
    return isDevicesForClientConfigured_;
}

void STVClientImpl::setDevicesForClientConfigured() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (isDevicesForClientConfigured_) return;
    }
    STVUserDefaults& shared = STVUserDefaults::standardSharedDefaults();
    platform::Value list = shared.objectForKey(kSTVKeyForArrayOfAccountIdsWithConfiguredDevices);
    platform::Value::Array ids;
    // The existing ids are carried over because the whole list is written back: ["a1"] becomes
    // ["a1", "b2"] for account "b2". A value that is not an array counts as an empty list.
    if (const platform::Value::Array* existing = list.asArray()) ids = *existing;
    ids.emplace_back(accountId_);
    shared.setObject(platform::Value(ids), kSTVKeyForArrayOfAccountIdsWithConfiguredDevices);
    shared.synchronize();
    std::lock_guard<std::mutex> guard(lock_);
    isDevicesForClientConfigured_ = true;
}
