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
// no. Only the reachable flag alone counts as reachable.
class WebSiteReachability : public InternetCheck {
  public:
    // `webSiteURL`: "https://host[:port]..."; `connectTo`: "address:port" checked instead of
    // resolving the host.
    WebSiteReachability(MainQueue& mainQueue, const std::string& webSiteURL,
                        std::optional<std::string> connectTo);
    ~WebSiteReachability() override;
    WebSiteReachability(const WebSiteReachability&) = delete;
    WebSiteReachability& operator=(const WebSiteReachability&) = delete;

    bool hasInternet() const override;
    void setChangeHandler(std::function<void()> handler) override;

    // The host of an address; empty when there is none.
    static std::string hostOf(const std::string& url);
    // The entry for `host` in the agent's setting that maps service hosts to "address:port".
    static std::optional<std::string> connectToSetting(const std::string& host);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::Thread> thread_;
};
