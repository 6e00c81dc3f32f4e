/*
 * Turns one timed-out request into a shared flag and a single probe: requestTimedOut() raises the
 * flag and asks for the device list, and both of its callbacks lower it again through
 * probeEnded().
 */
#include "drive/ServiceStall.h"

#include "agent/client/STVService.h"
#include "drive/FSObject.h"

ServiceStall& ServiceStall::shared() {
    static ServiceStall stall;
    return stall;
}

bool ServiceStall::stalled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stalled_;
}

void ServiceStall::requestTimedOut() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Of several requests timing out together, the first raises the flag and sends the probe.
        if (stalled_) return;
        stalled_ = true;
    }
    // Outside the lock: a probe the service refuses ends before the facade returns.
    const FSObject::Environment& environment = FSObject::environment();
    environment.service->getDeviceListWithClient(
        FSObject::currentClient(), [this](const std::vector<STVDeviceInfo>&) { probeEnded(); },
        [this](const STVError&) { probeEnded(); });
    if (environment.wake) environment.wake();
}

void ServiceStall::probeEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    stalled_ = false;
}
