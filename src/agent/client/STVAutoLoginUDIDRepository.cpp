/*
 * Asks the service for a location's login id and remembers the newest one under that location.
 * Success and failure run through one handler, which tells the delegate either way.
 */
#include "agent/client/STVAutoLoginUDIDRepository.h"

#include "agent/client/STVService.h"

STVAutoLoginUDIDRepository::STVAutoLoginUDIDRepository(STVService* service)
    : service_(service ? *service : STVService::defaultService()) {}

STVAutoLoginUDIDRepository::~STVAutoLoginUDIDRepository() {
    *alive_ = false;
}

void STVAutoLoginUDIDRepository::updateUDIDForClient(const std::shared_ptr<STVClient>& client,
                                                     const std::string& location) {
    std::weak_ptr<bool> alive = alive_;
    // An empty udid stands for failure and leaves the map alone.
    auto finished = [this, alive, client, location](const std::optional<std::string>& udid) {
        if (auto living = alive.lock(); !living || !*living) return;
        if (udid) {
            // Released before the delegate is called, so the delegate may call udidForLocation()
            // at once without a deadlock.
            std::lock_guard<std::mutex> guard(lock_);
            udidForLocation_[location] = *udid;
        }
        if (auto* delegate = this->delegate())
            delegate->didUpdateUDIDClient(*this, client, location);
    };
    service_.autoLoginWithClient(
        client, [finished](const std::optional<std::string>& udid) { finished(udid); },
        [finished](const STVError&) { finished(std::nullopt); }, location);
}

std::optional<std::string> STVAutoLoginUDIDRepository::udidForLocation(
    const std::string& location) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = udidForLocation_.find(location);
    if (it == udidForLocation_.end()) return std::nullopt;
    return it->second;
}

// Requests under way are not cancelled; a reply that arrives later fills its location again.
void STVAutoLoginUDIDRepository::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    udidForLocation_.clear();
}
