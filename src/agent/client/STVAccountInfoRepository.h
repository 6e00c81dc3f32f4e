#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/client/STVAccountInfoRepositoryDelegate.h"
#include "connector/STVAccountInfo.h"

class STVService;

// The account information of every account this user ever logged in to, one profile per
// account id, kept in memory and in the per-user preferences ("account.dat"). Refreshed from
// the service on the main thread; read from any thread.
class STVAccountInfoRepository {
  public:
    static constexpr const char* kAccountInfoKey = "account.dat";

    // Loads the stored profiles. Requests go to the given service (the agent's own unless
    // given).
    explicit STVAccountInfoRepository(STVService* service = nullptr);
    ~STVAccountInfoRepository();
    STVAccountInfoRepository(const STVAccountInfoRepository&) = delete;
    STVAccountInfoRepository& operator=(const STVAccountInfoRepository&) = delete;

    std::optional<STVAccountInfo> accountInfoForClient(const std::shared_ptr<STVClient>& client);
    // One request; the delegate hears how it ended. Nothing without a client.
    void updateAccountInfoForClient(const std::shared_ptr<STVClient>& client);
    void restore();
    void store();

    STVAccountInfoRepositoryDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(STVAccountInfoRepositoryDelegate* delegate) { delegate_.store(delegate); }

  private:
    STVService& service_;
    std::atomic<STVAccountInfoRepositoryDelegate*> delegate_{nullptr};
    mutable std::mutex lock_;
    std::map<std::string, STVAccountInfo> accountIdToAccountInfoMapping_;
    // Replies that arrive after the repository went find it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
