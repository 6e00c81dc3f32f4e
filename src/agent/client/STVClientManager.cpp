/*
 * Carries a client through login, restoring, certificate storage, account information and logout,
 * and announces the changes through the notification center. A login fetches a certificate, builds
 * or updates the client, stores the identity on keychainQueue_ and comes back to the loop in
 * loginStored. The client asks for its identity through the delegate methods, and account answers
 * arrive in two others, which postpone their work while a login is being stored. lock_ guards the
 * status, client, identity, last error and bandwidth manager; alive_ tells late call-backs that
 * the manager is gone.
 */
#include "agent/client/STVClientManager.h"

#include <utility>

#include "agent/client/STVKeychainSettings.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVReachability.h"
#include "agent/client/STVService.h"
#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "common/UTCLogger.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoopScheduler.h"
#include "platform/SystemPaths.h"
#include "platform/Value.h"

namespace {

// Error reports go out through the request service; how each ended is only written down,
// never reported again.
STVLogger::ReportSender reportSender(STVService& service) {
    const std::string version = STVNetworkTool::versionForLogger();
    // The closure refers to the service and not to the manager, since it stays in the logger after
    // the manager is destroyed. The service must therefore live as long as the logger can still
    // send reports.
    return
        [&service, version](const std::shared_ptr<STVClient>& client, const std::string& deviceId,
                            const std::string& type, const std::string& message,
                            std::chrono::system_clock::time_point date) {
            service.sendLogWithClient(
                client,
                [](const std::optional<std::string>&) {
                    UTCLog("[STVLogger logWithLevel] log successfuly sent");
                },
                [](const STVError&) { UTCLog("[STVLogger logWithLevel] failed to send log"); },
                deviceId, type, message, FileDate::of(date), version);
        };
}

}  // namespace

STVClientManager::STVClientManager() : STVClientManager(Environment{}) {}

STVClientManager::STVClientManager(Environment environment)
    : loop_(environment.loop ? *environment.loop : platform::RunLoop::main()),
      service_(environment.service ? *environment.service : STVService::defaultService()),
      reachability_(environment.reachability ? *environment.reachability
                                             : STVReachability::sharedInstance()),
      scheduler_(environment.scheduler ? std::move(environment.scheduler)
                                       : std::make_shared<platform::RunLoopScheduler>(loop_)),
      idleReader_(std::move(environment.idleReader)),
      sleepPreventer_(std::move(environment.sleepPreventer)),
      currentClientName_(environment.clientName ? *environment.clientName
                                                : platform::paths::currentUserName()) {
    reachability_.addDelegate(this);
    // The repositories must exist before restoreLogin, which reads the stored client through
    // clientRepository_ and starts an account request at once. With needToPostNotification_
    // cleared, the first account answer after a restore does not announce a login status.
    initializeModels();
    needToPostNotification_ = false;
    if (!environment.restoreLater) restoreLogin();
}

void STVClientManager::restoreStoredLogin() {
    if (restoreLogin()) postStatusChangedNotification();
}

bool STVClientManager::restoreLogin() {
    restoreCurrentClient();
    auto client = currentClient();
    if (!client) {
        // The first login's identity then goes into a keychain whose key is derived already.
        keychainQueue_.async([] { STVCertificateRepository::prepareKeychain(); });
        return false;
    }
    setBandwidthOptionsManager(
        std::make_shared<STVBandwidthOptionsManager>(client, idleReader_, sleepPreventer_));
    // Only a login restored at start reports errors to the service.
    STVLogger& logger = STVLogger::defaultLogger();
    logger.setReportSender(reportSender(service_));
    logger.setClient(client);
    return true;
}

STVClientManager::~STVClientManager() {
    *alive_ = false;
    reachability_.removeDelegate(this);
    releaseReupdationAccountInfoTimer();
    auto client = currentClient();
    if (client) {
        // Others can still hold the client through shared pointers, so its raw delegate pointer is
        // cleared, or a later identity demand would call into a destroyed manager. The logger is
        // changed only if it still holds this very client, not one set by somebody else.
        client->setDelegate(nullptr);
        if (STVLogger::defaultLogger().client() == client)
            STVLogger::defaultLogger().setClient(nullptr);
    }
    setBandwidthOptionsManager(nullptr);
}

void STVClientManager::initializeModels() {
    autoLoginUDIDRepository_ = std::make_unique<STVAutoLoginUDIDRepository>(&service_);
    autoLoginUDIDRepository_->setDelegate(this);
    clientRepository_ = std::make_unique<STVClientRepositoryKeyChainImpl>();
    certificateRepository_ = std::make_unique<STVCertificateRepository>();
    certificateReceiver_ = std::make_unique<STVCertificateReceiver>(&loop_);
    accountInfoRepository_ = std::make_unique<STVAccountInfoRepository>(&service_);
    accountInfoRepository_->setDelegate(this);
}

// Readers.

std::optional<std::string> STVClientManager::udidWithLocation(const std::string& location) {
    return autoLoginUDIDRepository_->udidForLocation(location);
}

void STVClientManager::updateUDIDWithLocation(const std::string& location) {
    autoLoginUDIDRepository_->updateUDIDForClient(currentClient(), location);
}

std::uint64_t STVClientManager::status() const {
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

std::shared_ptr<STVClientImpl> STVClientManager::currentClient() const {
    std::lock_guard<std::mutex> guard(lock_);
    return currentClient_;
}

std::optional<STVAccountInfo> STVClientManager::currentAccountInfo() {
    // The client is tested again on the loop, because a login may have set one while this thread
    // waited; restoring then would replace it.
    if (!currentClient())
        onLoopAndWait([this] {
            if (!currentClient()) restoreCurrentClient();
        });
    return accountInfoRepository_->accountInfoForClient(currentClient());
}

std::optional<STVError> STVClientManager::lastError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastError_;
}

std::shared_ptr<STVBandwidthOptionsManager> STVClientManager::bandwidthOptionsManager() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bandwidthOptionsManager_;
}

void STVClientManager::setBandwidthOptionsManager(
    std::shared_ptr<STVBandwidthOptionsManager> manager) {
    // The old manager moves into a local that is destroyed after the guard is released, so its
    // destructor does not run with lock_ held and could read this object without blocking.
    std::shared_ptr<STVBandwidthOptionsManager> previous;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = std::move(bandwidthOptionsManager_);
        bandwidthOptionsManager_ = std::move(manager);
    }
}

void STVClientManager::setStatus(std::uint64_t status) {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
}

void STVClientManager::setCurrentClient(std::shared_ptr<STVClientImpl> client) {
    std::lock_guard<std::mutex> guard(lock_);
    currentClient_ = std::move(client);
    // Reset under the same lock as the change of client, so one client's identity is not offered
    // for another. This also fixes an order: setIdentity must follow setCurrentClient, or the new
    // identity is lost.
    identity_.reset();
}

void STVClientManager::setIdentity(std::shared_ptr<const platform::Identity> identity) {
    std::lock_guard<std::mutex> guard(lock_);
    identity_ = std::move(identity);
}

// Requests.

void STVClientManager::signUpWithFirstName(const std::string&, const std::string&,
                                           const std::string&, const std::string&) {}

void STVClientManager::performCallback(const std::string& query) {
    // Both outcomes are ignored, but the request service takes only requests that have both.
    service_.sendCallbackWithQuery(
        query, currentClient(), [] {}, [](const STVError&) {});
}

void STVClientManager::newMessageReceived(const STVServerMessage& message) {
    std::weak_ptr<bool> alive = alive_;
    auto kept = std::make_shared<STVServerMessage>(message);
    onLoop([this, alive, kept] {
        if (!kept->url()) return;
        service_.openURL(
            *kept->url(), currentClient(),
            [this, alive, kept](const std::string& page) {
                if (auto living = alive.lock(); !living || !*living) return;
                kept->setHtml(platform::Value::Bytes(page.begin(), page.end()));
                auto userInfo = std::make_shared<platform::Value>(kept->serializeToDictionary());
                platform::NotificationCenter::defaultCenter().post(
                    kSTVClientManagerNewMessageReceivedKey, this, userInfo);
            },
            [](const STVError&) {});
    });
}

// Login and logout.

void STVClientManager::loginWithEmail(const std::string& email, const std::string& password) {
    std::weak_ptr<bool> alive = alive_;
    onLoop([this, alive, email, password] {
        if (auto living = alive.lock(); !living || !*living) return;
        std::uint64_t current = status();
        // The status is set on the loop before the request starts, so a second login call finds
        // kLoggingIn and is ignored. After kLoginError a new attempt is let through.
        if (current == kLoggingIn || current == kLoggedIn) return;
        setStatus(kLoggingIn);
        postStatusChangedNotification();
        idOfGettingCertificate_ = certificateReceiver_->getCertificateForEmail(
            email, password, currentClientName_, std::nullopt,
            STVKeychainSettings::certificatePassPhrase(),
            [this, alive](const std::string& pkcs12, const std::string& clientId,
                          const std::string& accountId) {
                if (auto living = alive.lock(); living && *living)
                    certificateReceived(pkcs12, clientId, accountId);
            },
            [this, alive](const STVError& error) {
                if (auto living = alive.lock(); !living || !*living) return;
                idOfGettingCertificate_.reset();
                loginFailed(error);
            });
    });
}

void STVClientManager::certificateReceived(const std::string& pkcs12, const std::string& clientId,
                                           const std::string& accountId) {
    // logout() disables the service, so it is enabled again before the account request below needs
    // it.
    service_.setEnabled(true);
    idOfGettingCertificate_.reset();
    auto identity =
        platform::Identity::createWithPKCS12(pkcs12, STVKeychainSettings::certificatePassPhrase());
    std::shared_ptr<STVClientImpl> client = currentClient();
    // The current client is kept only when the account is the same. With current account "A1" and
    // an answer for "A2", its waiters are cancelled and a new client is built; with "A1" again,
    // the same object takes the new client id and its waiters get the new identity.
    if (identity && client && client->accountId() != accountId) {
        client->cancelAllCopyIdentityRequests();
        setCurrentClient(nullptr);
        client.reset();
    }
    if (!identity) {
        storingFailed(clientErrorWithCode(2));
    } else if (client) {
        client->setClientId(clientId);
        storeLogin(client, identity);
        // storeLogin has already put the identity into identity_, so this demand is answered from
        // memory without waiting for the keychain.
        if (client->identityIsWaited()) identityRequestedByClient(*client);
    } else if ((client = STVClientImpl::create(
                    currentClientName_, clientId, accountId,
                    platform::RunLoopScheduler::keeping(loop_.shared_from_this())))) {
        // Set before the client becomes visible to other threads through currentClient(): without
        // a delegate a client cannot obtain an identity.
        client->setDelegate(this);
        setCurrentClient(client);
        storeLogin(client, identity);
        // The account information goes out while the login is stored.
        needToPostNotification_ = true;
        updateCurrentClientAccountInfo();
    } else {
        // Without a user name there is no client to log in.
        loginFailed(STVCertificateReceiver::parsingError());
    }
    setBandwidthOptionsManager(nullptr);
    if (auto current = currentClient())
        setBandwidthOptionsManager(
            std::make_shared<STVBandwidthOptionsManager>(current, idleReader_, sleepPreventer_));
}

void STVClientManager::storeLogin(const std::shared_ptr<STVClientImpl>& client,
                                  const std::shared_ptr<const platform::Identity>& identity) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastError_.reset();
    }
    setIdentity(identity);
    // From here until loginStored, account answers are only noted in heldAccountInfoOutcome_. The
    // flag is raised before the queue gets its work, and an outcome noted for an earlier login is
    // discarded.
    loginBeingStored_ = true;
    heldAccountInfoOutcome_.reset();
    std::weak_ptr<bool> alive = alive_;
    keychainQueue_.async([this, alive, client, identity] {
        STVError error;
        STVCertificateRepository certificates;
        bool stored = certificates.storeIdentity(identity, &error);
        // The new identity goes in first; only when that succeeded are the others deleted and the
        // login written down. A failure thus leaves the earlier identities in the keychain.
        if (stored) {
            STVClientRepositoryKeyChainImpl().storeClient(client);
            certificates.removeAllIdentitiesExeptIdentityForClientId(client->clientId());
            writeLoggedIn("Yes");
        }
        // The result is queued without waiting for the loop. logout() blocks the loop until this
        // queue has finished, so waiting for the loop here would deadlock.
        onLoop([this, alive, client, stored, error] {
            if (auto living = alive.lock(); living && *living) loginStored(client, stored, error);
        });
    });
}

void STVClientManager::loginStored(const std::shared_ptr<STVClientImpl>& client, bool stored,
                                   const STVError& error) {
    // Logged out, or another login began, while this one was stored.
    if (!loginBeingStored_ || client != currentClient()) return;
    // The flag must be down before the held outcome is replayed below, or the account methods
    // would only hold it again. For a new client whose information came first, the status is set
    // to kLoggedIn here, and the replayed didUpdateInfoForClient then posts it. With nothing held,
    // neither branch runs and the answer takes effect when it arrives.
    loginBeingStored_ = false;
    auto held = std::exchange(heldAccountInfoOutcome_, std::nullopt);
    if (!stored) {
        storingFailed(error);
        setBandwidthOptionsManager(nullptr);
        return;
    }
    setStatus(kLoggedIn);
    // A new client's status is told with its account information.
    if (!needToPostNotification_) postStatusChangedNotification();
    postAccountInfoChanged();
    if (held == AccountInfoOutcome::Updated)
        didUpdateInfoForClient(*accountInfoRepository_, client);
    else if (held == AccountInfoOutcome::Failed)
        failedToUpdateInfoForClient(*accountInfoRepository_, client);
}

void STVClientManager::storingFailed(const STVError& error) {
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "",
        "[STVClientManager] Login failed, the service's certificate could not be stored in "
        "the keychain",
        false);
    loginFailed(error);
}

void STVClientManager::loginFailed(const STVError& error) {
    // Waiters get the error while the client is still at hand; once it is dropped, nothing here
    // would reach them. lastError_ and the status are set before the two notifications, so a
    // listener that reads either finds the failure.
    std::shared_ptr<STVClientImpl> client = currentClient();
    if (client && client->identityIsWaited()) client->identityReceivedWithError(error);
    setCurrentClient(nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastError_ = error;
    }
    setStatus(kLoginError);
    postStatusChangedNotification();
    postLoginErrorNotification(error);
}

void STVClientManager::logout() {
    std::weak_ptr<bool> alive = alive_;
    onLoopAndWait([this, alive] {
        if (auto living = alive.lock(); !living || !*living) return;
        service_.setEnabled(false);
        service_.cancelAllRequests();
        // A login still being stored is written out first, then removed with the rest.
        keychainQueue_.sync([] {});
        // With the flag down, a loginStored call already queued on the loop returns without
        // effect, even if the storing itself succeeded.
        loginBeingStored_ = false;
        heldAccountInfoOutcome_.reset();
        if (status() == kLoggedOut) return;
        if (idOfGettingCertificate_) {
            certificateReceiver_->cancelRequest(idOfGettingCertificate_);
            idOfGettingCertificate_.reset();
        }
        if (std::shared_ptr<STVClientImpl> client = currentClient()) {
            // The id and the name are the keys to what is stored, so both removals come before the
            // client is let go. Its waiters are cancelled here as well, since no identity will
            // follow.
            std::string clientId = client->clientId();
            if (auto identity = certificateRepository_->copyIdentityForClientId(clientId))
                certificateRepository_->removeIdentity(identity, clientId);
            clientRepository_->removeStoredClientWithName(client->clientName());
            client->cancelAllCopyIdentityRequests();
            setCurrentClient(nullptr);
            setBandwidthOptionsManager(nullptr);
        }
        // Reports need a logged-in client; the one the logger held is gone now.
        STVLogger::defaultLogger().setClient(nullptr);
        autoLoginUDIDRepository_->reset();
        setStatus(kLoggedOut);
        postStatusChangedNotification();
        postAccountInfoChanged();
        writeLoggedIn("No");
    });
}

// Called on the keychain queue with "Yes" and on the loop with "No". logout() waits for the queue
// first, so a login that was still being stored cannot write its "Yes" after the "No".
void STVClientManager::writeLoggedIn(const char* value) {
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    defaults.setObject(platform::Value(value), kLoggedInKey);
    defaults.synchronize();
}

void STVClientManager::restoreCurrentClient() {
    std::shared_ptr<STVClientImpl> client =
        clientRepository_->restoreClientWithName(currentClientName_);
    setCurrentClient(client);
    if (!client) {
        setStatus(kLoggedOut);
        return;
    }
    // The delegate and the service come first: the account request below is made on this client's
    // behalf, and the client can get its identity only through the delegate. No notification is
    // posted here; that is left to the callers.
    client->setDelegate(this);
    setStatus(kLoggedIn);
    service_.setEnabled(true);
    updateCurrentClientAccountInfo();
}

// The client's identity.

void STVClientManager::identityRequestedByClient(STVClientImpl& client) {
    if (&client != currentClient().get()) {
        // A client that is no longer logged in gets no identity; its requests must not wait
        // for one for ever and hold up the request service.
        client.cancelAllCopyIdentityRequests();
        return;
    }
    // The search goes from memory to the keychain. What the keychain gives is kept in identity_,
    // so the next request is served by identityAtHand without a demand.
    if (auto identity = identityAtHand(client)) {
        client.identityReceived(identity);
        return;
    }
    std::string clientId = client.clientId();
    if (auto identity = certificateRepository_->copyIdentityForClientId(clientId)) {
        setIdentity(identity);
        client.identityReceived(identity);
        return;
    }
    // Neither place has the identity, so the login is of no use. The status goes to kLoginError,
    // both notifications go out, and logout() then cancels the waiters and posts kLoggedOut.
    // lastError_ keeps error 3 until a later login clears or replaces it.
    STVError error = clientErrorWithCode(3);
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastError_ = error;
    }
    setStatus(kLoginError);
    postStatusChangedNotification();
    postLoginErrorNotification(error);
    logout();
}

std::shared_ptr<const platform::Identity> STVClientManager::identityAtHand(STVClientImpl& client) {
    std::lock_guard<std::mutex> guard(lock_);
    // currentClient_ is compared directly because currentClient() would lock the non-recursive
    // mutex a second time. The check and the read share one lock, so no change of client can come
    // between them.
    return &client == currentClient_.get() ? identity_ : nullptr;
}

void STVClientManager::invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity,
                                          STVClientImpl& client) {
    if (&client != currentClient().get()) return;
    // Forgotten in memory first, so the next request has to search the keychain again. The removal
    // below deletes the identity only if its common name is this client's id.
    setIdentity(nullptr);
    certificateRepository_->removeIdentity(identity, client.clientId());
}

void STVClientManager::invalidateAllIdentitiesForClient(STVClientImpl& client) {
    // Only the identity in memory depends on the client being current; the keychain is cleared for
    // a former client's id too.
    if (&client == currentClient().get()) setIdentity(nullptr);
    certificateRepository_->removeAllIdentitiesForClientId(client.clientId());
}

// Account information.

void STVClientManager::updateCurrentClientAccountInfo() {
    // A fetch started now takes the place of a pending retry, so the timer cannot start a second
    // one.
    releaseReupdationAccountInfoTimer();
    accountInfoRepository_->updateAccountInfoForClient(currentClient());
}

void STVClientManager::releaseReupdationAccountInfoTimer() {
    platform::Scheduler::cancel(reupdateAccountInfoTimer_);
}

void STVClientManager::didUpdateInfoForClient(STVAccountInfoRepository& repository,
                                              const std::shared_ptr<STVClient>& client) {
    if (&repository != accountInfoRepository_.get() || !client || client != currentClient()) return;
    if (loginBeingStored_) {
        heldAccountInfoOutcome_ = AccountInfoOutcome::Updated;
        return;
    }
    retryBackoff_.reset();
    if (needToPostNotification_) {
        needToPostNotification_ = false;
        postStatusChangedNotification();
    }
    postAccountInfoChanged();
}

void STVClientManager::failedToUpdateInfoForClient(STVAccountInfoRepository& repository,
                                                   const std::shared_ptr<STVClient>& client) {
    if (&repository != accountInfoRepository_.get() || !client || client != currentClient()) return;
    if (loginBeingStored_) {
        heldAccountInfoOutcome_ = AccountInfoOutcome::Failed;
        return;
    }
    // A new client's login is announced even when its account information could not be fetched;
    // otherwise listeners would hear of it only after a later try succeeded.
    if (needToPostNotification_) {
        needToPostNotification_ = false;
        postStatusChangedNotification();
    }
    releaseReupdationAccountInfoTimer();
    std::weak_ptr<bool> alive = alive_;
    reupdateAccountInfoTimer_ = scheduler_->after(
        retryBackoff_.nextInterval(reachability_.isServersReachable()), [this, alive] {
            if (auto living = alive.lock(); living && *living) updateCurrentClientAccountInfo();
        });
}

void STVClientManager::reachabilityStatusDidChanged(STVReachability&) {
    // A change of network matters only while a retry is pending; after a successful fetch nothing
    // is requested again. The update below also cancels the pending timer.
    if (!reupdateAccountInfoTimer_ || !reupdateAccountInfoTimer_->isPending()) return;
    // Another network: the retries start quickly again.
    retryBackoff_.reset();
    updateCurrentClientAccountInfo();
}

// Automatic-login ids.

void STVClientManager::didUpdateUDIDClient(STVAutoLoginUDIDRepository& repository,
                                           const std::shared_ptr<STVClient>& client,
                                           const std::string& location) {
    if (&repository != autoLoginUDIDRepository_.get() || !client || client != currentClient())
        return;
    // Only the location is sent; a listener reads the new id itself through udidWithLocation.
    postAutoLoginUDIDChanged(platform::Value::dictionary({{kLocationKey, location}}));
}

// Notifications.

void STVClientManager::postStatusChangedNotification() {
    platform::NotificationCenter::defaultCenter().post(kSTVClientManagerStatusChangedNotification,
                                                       this);
}

void STVClientManager::postLoginErrorNotification(const std::optional<STVError>& error) {
    std::shared_ptr<const platform::Value> userInfo;
    if (error)
        userInfo = std::make_shared<platform::Value>(
            platform::Value::dictionary({{kSTVClientManagerLoginErrorKey, error->dictionary()}}));
    platform::NotificationCenter::defaultCenter().post(kSTVClientManagerLoginErrorNotification,
                                                       this, userInfo);
}

void STVClientManager::postAutoLoginUDIDChanged(const platform::Value& userInfo) {
    platform::NotificationCenter::defaultCenter().post(
        kSTVClientManagerAutoLoginUDIDChangedNotification, this,
        std::make_shared<platform::Value>(userInfo));
}

void STVClientManager::postAccountInfoChanged() {
    platform::NotificationCenter::defaultCenter().post(
        kSTVClientManagerAccountInfoChangedNotification, this);
}

// Threads.

void STVClientManager::onLoop(std::function<void()> work) {
    // On the loop the work is done before onLoop returns; from another thread it is queued and
    // runs later. Callers must not count on either order.
    if (loop_.isCurrent())
        work();
    else
        loop_.perform(std::move(work));
}

void STVClientManager::onLoopAndWait(const std::function<void()>& work) {
    // On the loop the work runs directly, since waiting there for the loop itself would never end.
    // Callers must not hold lock_, which the work takes itself.
    if (loop_.isCurrent())
        work();
    else
        loop_.performAndWait(work);
}
