#pragma once

class STVReachability;

// Told on the main thread whenever the service's reachability changes; the new answer is
// STVReachability::isServersReachable().
class STVReachabilityDelegate {
  public:
    virtual ~STVReachabilityDelegate() = default;
    virtual void reachabilityStatusDidChanged(STVReachability& reachability) = 0;
};
