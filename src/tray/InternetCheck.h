#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class MainQueue;
namespace platform {
class Thread;
}

// Whether the service's web site can be reached, answered at once from what was last learnt:
// the tray asks several times a second and never waits for a name to resolve.
class InternetCheck {
  public:
    virtual ~InternetCheck() = default;
    virtual bool hasInternet() const = 0;
    // Called on the main thread whenever the answer may have changed.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

// The web site's host watched on a thread of its own: checked at start and again whenever the
// system's links, addresses or routes change. Until the first check has ended the answer is
// no. Only the reachable flag alone counts as reachable. A host that the service settings map
// to an address ("ServiceConnectTo", applied as every program that talks to the service applies
// it) is checked at that address instead of being resolved.
class WebSiteReachability : public InternetCheck {
  public:
    // `webSiteURL`: "https://host[:port]...".
    WebSiteReachability(MainQueue& mainQueue, const std::string& webSiteURL);
    ~WebSiteReachability() override;
    WebSiteReachability(const WebSiteReachability&) = delete;
    WebSiteReachability& operator=(const WebSiteReachability&) = delete;

    bool hasInternet() const override;
    void setChangeHandler(std::function<void()> handler) override;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::Thread> thread_;
};
