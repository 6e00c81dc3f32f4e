#pragma once

#include <mutex>

// Whether the drive's service has stopped answering. Once one request has run out of time,
// every further request fails at once (ETIMEDOUT) instead of waiting a limit of its own, so a
// stalled service holds no command much longer than one limit, however many calls the command
// makes or how many wait together. One light request, the probe (the device list), is sent
// meanwhile; when it ends, answered or not, requests go out again: a service that cannot be
// reached then fails them at once by itself, and one still stalled holds one call for a limit
// and starts the next probe.
//
// Threads: any; the probe ends on the network thread, or at once on the caller's thread when
// the service refuses it.
class ServiceStall {
  public:
    static ServiceStall& shared();

    bool stalled() const;
    // A request went unanswered until its limit: requests fail at once until the probe, sent
    // now unless one is on its way, ends.
    void requestTimedOut();

  private:
    void probeEnded();

    mutable std::mutex lock_;
    bool stalled_ = false;  // under lock_; a probe is on its way while it is set
};
