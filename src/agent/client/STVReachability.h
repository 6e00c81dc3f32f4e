#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/client/STVReachabilityDelegate.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"

// Can the service be reached now? The system's reachability of the two hosts that carry the
// client's traffic (the authenticated account service and the storage service), combined with
// the outcome of the request service's last connection. Delegates hear every change, on the
// main thread.
class STVReachability {
  public:
    static STVReachability& sharedInstance();

    // Observes the service hosts of the settings, on the given loop (the main one for the
    // shared instance).
    explicit STVReachability(platform::RunLoop& loop);
    ~STVReachability();
    STVReachability(const STVReachability&) = delete;
    STVReachability& operator=(const STVReachability&) = delete;

    // Delegates are not owned; each is held once.
    void addDelegate(STVReachabilityDelegate* delegate);
    void removeDelegate(STVReachabilityDelegate* delegate);

    bool isServersReachable() const;
    bool isServersEverWasReachable() const;

    void addServerToObserving(const std::optional<std::string>& host);
    void reachabiltyFlags(std::uint32_t flags, platform::Reachability& target);
    void updateServerRechabilityValue();
    void stopToObservingAllServers();

    // Any thread; takes effect on the loop.
    void setLastRequestSuccessful(bool successful);

    // Reachable, and none of connection required, on traffic or intervention required.
    static bool isReachable(std::uint32_t flags);

  private:
    platform::RunLoop& loop_;
    std::set<STVReachabilityDelegate*> delegates_;
    mutable std::mutex mapLock_;
    std::map<platform::Reachability*, std::pair<std::shared_ptr<platform::Reachability>, bool>>
        reachabilityPointerToReachableMapping_;
    mutable std::mutex lock_;
    bool serversReachable_ = false;
    bool serversEverWasReachable_ = false;
    bool lastRequestSuccessful_ = true;  // loop thread only
    std::atomic<bool> lastRequestTold_{true};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
