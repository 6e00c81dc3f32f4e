#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/RunLoop.h"

namespace platform {

class FdSource;

// Whether a host can be reached now: its name resolves and the system has a route to one of
// its addresses. Scheduled on a run loop, it checks at once and again whenever the system's
// links, addresses or routes change (netlink), and reports flags that differ from the last
// ones reported. The checks run on threads of their own; the callback runs on the loop.
class Reachability : public std::enable_shared_from_this<Reachability> {
    struct Passkey {};

  public:
    // The flags a report carries; Linux knows no on-demand connections, so only kReachable
    // is ever set.
    static constexpr std::uint32_t kReachable = 2;
    static constexpr std::uint32_t kConnectionRequired = 4;
    static constexpr std::uint32_t kConnectionOnTraffic = 8;
    static constexpr std::uint32_t kInterventionRequired = 16;

    using Callback = std::function<void(Reachability&, std::uint32_t flags)>;

    // connectTo: "address:port" that connections to the host go to instead; then that
    // address is checked and the name is not resolved. Nothing for an empty name.
    static std::shared_ptr<Reachability> createWithName(
        const std::string& hostName, const std::optional<std::string>& connectTo);

    Reachability(Passkey, std::string hostName, std::optional<std::string> connectTo);
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    const std::string& hostName() const { return hostName_; }
    void setCallback(Callback callback);
    // False when the system's change notifications cannot be watched.
    bool scheduleWithRunLoop(RunLoop& loop, std::string_view mode = RunLoop::kDefaultMode);
    void unscheduleFromRunLoop();

    // One check, blocking while the name resolves.
    static std::uint32_t check(const std::string& hostName,
                               const std::optional<std::string>& connectTo);

  private:
    void startCheck();
    void checked(std::uint32_t flags);

    const std::string hostName_;
    const std::optional<std::string> connectTo_;
    std::mutex lock_;
    Callback callback_;
    std::shared_ptr<RunLoop> loop_;
    std::string mode_;
    int netlink_ = -1;
    std::shared_ptr<FdSource> source_;
    // Loop thread only:
    bool checking_ = false;
    bool checkAgain_ = false;
    std::optional<std::uint32_t> lastFlags_;
};

}  // namespace platform
