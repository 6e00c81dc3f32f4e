#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/client/STVAccountInfoRepository.h"
#include "agent/client/STVAutoLoginUDIDRepository.h"
#include "agent/client/STVBandwidthOptionsManager.h"
#include "agent/client/STVCertificateReceiver.h"
#include "agent/client/STVCertificateRepository.h"
#include "agent/client/STVClientImpl.h"
#include "agent/client/STVClientRepositoryKeyChainImpl.h"
#include "agent/client/STVReachabilityDelegate.h"
#include "agent/client/STVRetryBackoff.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVError.h"
#include "connector/STVServerMessage.h"
#include "platform/RunLoop.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

class STVReachability;
class STVService;
namespace platform {
class Value;
}  // namespace platform

// The agent's login state: whether this user is logged in to the service, and with which
// client. It logs in with e-mail and password (a certificate for a new client), keeps the
// client's record and identity in the private keychain, restores them at start, logs out,
// finds the client's identity when the service asks for it, keeps the account information
// fresh, and announces every change as a local notification (object: the manager).
//
// Its work runs on the main thread; the IPC thread may call the readers, login (queued),
// logout (waits for it), and the automatic-login and callback requests.
class STVClientManager : public STVClientImplDelegate,
                         public STVAccountInfoRepositoryDelegate,
                         public STVAutoLoginUDIDRepositoryDelegate,
                         public STVReachabilityDelegate {
  public:
    static constexpr const char* kSTVClientManagerStatusChangedNotification =
        "kSTVClientManagerStatusChangedNotification";
    static constexpr const char* kSTVClientManagerLoginErrorNotification =
        "kSTVClientManagerLoginErrorNotification";
    static constexpr const char* kSTVClientManagerLoginErrorKey = "kSTVClientManagerLoginErrorKey";
    static constexpr const char* kSTVClientManagerAccountInfoChangedNotification =
        "kSTVClientManagerAccountInfoChangedNotification";
    static constexpr const char* kSTVClientManagerAutoLoginUDIDChangedNotification =
        "kSTVClientManagerAutoLoginUDIDChangedNotification";
    static constexpr const char* kSTVClientManagerNewMessageReceivedKey =
        "kSTVClientManagerNewMessageReceivedKey";
    static constexpr const char* kLocationKey = "kLocation";
    static constexpr const char* kLoggedInKey = "LoggedIn";

    enum Status : std::uint64_t {
        kLoggedOut = 0,
        kLoggingIn = 1,
        kLoggedIn = 2,
        kLoginError = 3,
    };

    // What the manager works with. Empty members stand for the agent's own: the main loop,
    // the request service, the shared reachability monitor, the user's login name, timers on
    // the loop and the login manager's idle time. Who keeps the computer awake is handed in by
    // the app; without one nobody is.
    struct Environment {
        platform::RunLoop* loop = nullptr;
        STVService* service = nullptr;
        STVReachability* reachability = nullptr;
        std::optional<std::string> clientName;
        std::shared_ptr<platform::Scheduler> scheduler;
        STVBandwidthOptionsManager::IdleReader idleReader;
        // The stored login is restored by restoreStoredLogin(), not while the manager is made:
        // the keychain work it takes then waits until the program has done what is more urgent.
        bool restoreLater = false;
        STVBandwidthOptionsManager::SleepPreventer sleepPreventer;
    };

    STVClientManager();
    explicit STVClientManager(Environment environment);
    ~STVClientManager() override;
    STVClientManager(const STVClientManager&) = delete;
    STVClientManager& operator=(const STVClientManager&) = delete;

    std::optional<std::string> udidWithLocation(const std::string& location);
    void updateUDIDWithLocation(const std::string& location);
    std::uint64_t status() const;
    std::shared_ptr<STVClientImpl> currentClient() const;
    // The profile cached for the current client's account. Without a current client a stored
    // one is restored first.
    std::optional<STVAccountInfo> currentAccountInfo();
    std::optional<STVError> lastError() const;
    // Sign-up happens on the service's web page: nothing is done and nothing announced.
    void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                             const std::string& email, const std::string& password);
    void performCallback(const std::string& query);
    // Only when logged out or after a failed login; the outcome comes as notifications.
    void loginWithEmail(const std::string& email, const std::string& password);
    void newMessageReceived(const STVServerMessage& message);
    void logout();
    // Restores the login stored in the keychain, if any, and announces the status it leads to.
    // Made managers do this themselves unless told to restore later.
    void restoreStoredLogin();

    // Delegate calls of the client, the repositories and the reachability monitor.
    void identityRequestedByClient(STVClientImpl& client) override;
    std::shared_ptr<const platform::Identity> identityAtHand(STVClientImpl& client) override;
    void invalidateIdentity(const std::shared_ptr<const platform::Identity>& identity,
                            STVClientImpl& client) override;
    void invalidateAllIdentitiesForClient(STVClientImpl& client) override;
    void didUpdateInfoForClient(STVAccountInfoRepository& repository,
                                const std::shared_ptr<STVClient>& client) override;
    void failedToUpdateInfoForClient(STVAccountInfoRepository& repository,
                                     const std::shared_ptr<STVClient>& client) override;
    void didUpdateUDIDClient(STVAutoLoginUDIDRepository& repository,
                             const std::shared_ptr<STVClient>& client,
                             const std::string& location) override;
    void reachabilityStatusDidChanged(STVReachability& reachability) override;

    std::shared_ptr<STVBandwidthOptionsManager> bandwidthOptionsManager() const;
    void setBandwidthOptionsManager(std::shared_ptr<STVBandwidthOptionsManager> manager);

  private:
    void initializeModels();
    void restoreCurrentClient();
    // restoreCurrentClient(), then what a restored login starts; false when there was none.
    bool restoreLogin();
    void updateCurrentClientAccountInfo();
    void releaseReupdationAccountInfoTimer();
    void postStatusChangedNotification();
    void postLoginErrorNotification(const std::optional<STVError>& error);
    void postAutoLoginUDIDChanged(const platform::Value& userInfo);
    void postAccountInfoChanged();

    void certificateReceived(const std::string& pkcs12, const std::string& clientId,
                             const std::string& accountId);
    // The identity, the client's record and "LoggedIn" are written on the keychain queue while
    // the account information is asked for; the login is told once both are done.
    void storeLogin(const std::shared_ptr<STVClientImpl>& client,
                    const std::shared_ptr<const platform::Identity>& identity);
    void loginStored(const std::shared_ptr<STVClientImpl>& client, bool stored,
                     const STVError& error);
    void storingFailed(const STVError& error);
    void loginFailed(const STVError& error);
    static void writeLoggedIn(const char* value);
    void setStatus(std::uint64_t status);
    // A new current client has no identity at hand yet.
    void setCurrentClient(std::shared_ptr<STVClientImpl> client);
    void setIdentity(std::shared_ptr<const platform::Identity> identity);
    // Runs `work` on the manager's loop: at once when already there, else queued, or queued
    // and waited for.
    void onLoop(std::function<void()> work);
    void onLoopAndWait(const std::function<void()>& work);

    platform::RunLoop& loop_;
    STVService& service_;
    STVReachability& reachability_;
    const std::shared_ptr<platform::Scheduler> scheduler_;
    STVBandwidthOptionsManager::IdleReader idleReader_;
    STVBandwidthOptionsManager::SleepPreventer sleepPreventer_;

    const std::string currentClientName_;
    // Read from any thread, changed on the loop's.
    mutable std::mutex lock_;
    std::uint64_t status_ = kLoggedOut;
    std::shared_ptr<STVClientImpl> currentClient_;
    // The current client's identity once read or received, until the service refuses it: new
    // connections offer it in their first handshake.
    std::shared_ptr<const platform::Identity> identity_;
    std::optional<STVError> lastError_;
    std::shared_ptr<STVBandwidthOptionsManager> bandwidthOptionsManager_;

    // The loop's thread only.
    std::optional<std::string> idOfGettingCertificate_;
    std::unique_ptr<STVClientRepositoryKeyChainImpl> clientRepository_;
    std::unique_ptr<STVAutoLoginUDIDRepository> autoLoginUDIDRepository_;
    std::unique_ptr<STVCertificateRepository> certificateRepository_;
    std::unique_ptr<STVCertificateReceiver> certificateReceiver_;
    std::unique_ptr<STVAccountInfoRepository> accountInfoRepository_;
    std::shared_ptr<platform::Scheduler::Task> reupdateAccountInfoTimer_;
    STVRetryBackoff retryBackoff_;
    bool needToPostNotification_ = false;
    // While a login is stored (its identity answers from memory): what the account
    // information's request came to meanwhile.
    enum class AccountInfoOutcome { Updated, Failed };
    bool loginBeingStored_ = false;
    std::optional<AccountInfoOutcome> heldAccountInfoOutcome_;
    // Makes the keychain, when no login was found in it, while the program goes on; stores
    // logins.
    platform::SerialQueue keychainQueue_{"keychain"};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
