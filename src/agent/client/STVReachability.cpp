/*
 * Folds the state of each observed host and the outcome of the last request into one yes or no,
 * and tells delegates when it flips. Host callbacks and setLastRequestSuccessful both lead to
 * updateServerRechabilityValue on the loop. mapLock_ guards the states of the hosts, lock_ the
 * answer and the delegates; the two are never held together.
 */
#include "agent/client/STVReachability.h"

#include <vector>

#include "agent/client/STVNetworkTool.h"

STVReachability& STVReachability::sharedInstance() {
    // Never deleted, so the destructor does not run at exit and references stay valid to the end.
    static STVReachability* shared = new STVReachability(platform::RunLoop::main());
    return *shared;
}

STVReachability::STVReachability(platform::RunLoop& loop) : loop_(loop) {
    addServerToObserving(STVNetworkTool::hostOfURL(STVNetworkTool::tsmsServerURLString()));
    addServerToObserving(STVNetworkTool::hostOfURL(STVNetworkTool::ioServerURLString()));
}

STVReachability::~STVReachability() {
    *alive_ = false;
    // With the flag cleared first, a callback or queued block that runs later returns before
    // touching this object.
    stopToObservingAllServers();
}

void STVReachability::addDelegate(STVReachabilityDelegate* delegate) {
    std::lock_guard<std::mutex> guard(lock_);
    if (delegate) delegates_.insert(delegate);
}

void STVReachability::removeDelegate(STVReachabilityDelegate* delegate) {
    std::lock_guard<std::mutex> guard(lock_);
    delegates_.erase(delegate);
}

bool STVReachability::isServersReachable() const {
    std::lock_guard<std::mutex> guard(lock_);
    return serversReachable_;
}

bool STVReachability::isServersEverWasReachable() const {
    std::lock_guard<std::mutex> guard(lock_);
    return serversEverWasReachable_;
}

bool STVReachability::isReachable(std::uint32_t flags) {
    using platform::Reachability;
    // A route that still needs a connection made does not count: kReachable alone gives true,
    // kReachable with kConnectionRequired gives false.
    return (flags & Reachability::kReachable) &&
           !(flags & (Reachability::kConnectionRequired | Reachability::kConnectionOnTraffic |
                      Reachability::kInterventionRequired));
}

void STVReachability::addServerToObserving(const std::optional<std::string>& host) {
    if (!host || host->empty()) return;
    auto target =
        platform::Reachability::createWithName(*host, STVNetworkTool::connectToForHost(*host));
    if (!target) return;
    std::weak_ptr<bool> alive = alive_;
    target->setCallback([this, alive](platform::Reachability& changed, std::uint32_t flags) {
        if (auto living = alive.lock(); living && *living) reachabiltyFlags(flags, changed);
    });
    // Entered before scheduling, so that the first report finds it.
    {
        std::lock_guard<std::mutex> guard(mapLock_);
        // Starts as unreachable, so the answer stays false until each host has reported. The
        // shared pointer keeps the target alive, and with it the address used as key.
        reachabilityPointerToReachableMapping_[target.get()] = {target, false};
    }
    if (!target->scheduleWithRunLoop(loop_)) {
        std::lock_guard<std::mutex> guard(mapLock_);
        // Left in, a target that never reports would hold the answer at false.
        reachabilityPointerToReachableMapping_.erase(target.get());
    }
}

void STVReachability::reachabiltyFlags(std::uint32_t flags, platform::Reachability& target) {
    bool reachable = isReachable(flags);
    {
        std::lock_guard<std::mutex> guard(mapLock_);
        auto it = reachabilityPointerToReachableMapping_.find(&target);
        if (it == reachabilityPointerToReachableMapping_.end() || it->second.second == reachable)
            return;
        it->second.second = reachable;
    }
    updateServerRechabilityValue();
}

void STVReachability::updateServerRechabilityValue() {
    // With a good last request and two hosts at true and false the answer is false; with no host
    // observed it is the request's outcome alone.
    bool answer = lastRequestSuccessful_;
    {
        std::lock_guard<std::mutex> guard(mapLock_);
        for (const auto& [pointer, entry] : reachabilityPointerToReachableMapping_)
            answer = answer && entry.second;
    }
    std::vector<STVReachabilityDelegate*> told;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (answer == serversReachable_) return;
        serversReachable_ = answer;
        if (answer) serversEverWasReachable_ = true;
        // Copied so that the calls run without lock_, and a delegate can ask isServersReachable or
        // remove itself without deadlock.
        told.assign(delegates_.begin(), delegates_.end());
    }
    for (STVReachabilityDelegate* delegate : told) delegate->reachabilityStatusDidChanged(*this);
}

void STVReachability::stopToObservingAllServers() {
    std::map<platform::Reachability*, std::pair<std::shared_ptr<platform::Reachability>, bool>>
        targets;
    {
        std::lock_guard<std::mutex> guard(mapLock_);
        // Emptied under the lock but unscheduled outside it; a late report then finds no entry and
        // is ignored.
        targets.swap(reachabilityPointerToReachableMapping_);
    }
    for (auto& [pointer, entry] : targets) entry.first->unscheduleFromRunLoop();
}

void STVReachability::setLastRequestSuccessful(bool successful) {
    // Every request's outcome comes here: only a change of it is taken to the loop, which
    // takes the latest outcome told.
    if (lastRequestTold_.exchange(successful) == successful) return;
    std::weak_ptr<bool> alive = alive_;
    loop_.perform(
        [this, alive] {
            auto living = alive.lock();
            // Starting from true, if false and then true are told before the loop runs, both
            // blocks read true, find nothing changed and return.
            const bool latest = lastRequestTold_.load();
            if (!living || !*living || latest == lastRequestSuccessful_) return;
            lastRequestSuccessful_ = latest;
            updateServerRechabilityValue();
        },
        platform::RunLoop::kDefaultMode);
}
