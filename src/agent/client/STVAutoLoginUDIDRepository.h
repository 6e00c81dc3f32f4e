#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/client/STVAutoLoginUDIDRepositoryDelegate.h"

class STVService;

// The last automatic-login id received for each location, in memory only. Asked for on the
// main thread; read from any thread.
class STVAutoLoginUDIDRepository {
  public:
    explicit STVAutoLoginUDIDRepository(STVService* service = nullptr);
    ~STVAutoLoginUDIDRepository();
    STVAutoLoginUDIDRepository(const STVAutoLoginUDIDRepository&) = delete;
    STVAutoLoginUDIDRepository& operator=(const STVAutoLoginUDIDRepository&) = delete;

    // One request; the delegate hears when it has ended. A failure keeps the older id.
    void updateUDIDForClient(const std::shared_ptr<STVClient>& client, const std::string& location);
    std::optional<std::string> udidForLocation(const std::string& location) const;
    void reset();

    STVAutoLoginUDIDRepositoryDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(STVAutoLoginUDIDRepositoryDelegate* delegate) { delegate_.store(delegate); }

  private:
    STVService& service_;
    std::atomic<STVAutoLoginUDIDRepositoryDelegate*> delegate_{nullptr};
    mutable std::mutex lock_;
    std::map<std::string, std::string> udidForLocation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
