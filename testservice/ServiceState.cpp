/*
 * Implements the device lookup, the list of injected answers and the request log. The injections
 * and the log each have a mutex of their own, taken inside the methods, whereas device expects its
 * caller to hold lock().
 */
#include "ServiceState.h"

ServiceState::ServiceState(const std::string& logPath) : log_(logPath, std::ios::app) {}

ServiceState::Device* ServiceState::device(const std::string& clientId,
                                           const std::string& deviceId) {
    auto& devices = this->devices(clientId);
    auto it = devices.find(deviceId);
    return it == devices.end() ? nullptr : &it->second;
}

void ServiceState::inject(const Injection& injection) {
    std::lock_guard<std::mutex> guard(injectionLock_);
    injections_.push_back(injection);
}

void ServiceState::clearInjections() {
    std::lock_guard<std::mutex> guard(injectionLock_);
    injections_.clear();
}

// The first entry that matches decides: with after 2 and times 3, two matching requests pass, the
// next three get the answer and the entry goes. While an entry still counts down after, later
// matching entries are not consulted.
std::optional<ServiceState::Injection> ServiceState::takeInjection(const std::string& operation) {
    std::lock_guard<std::mutex> guard(injectionLock_);
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
        if (it->operation != operation && it->operation != "*") continue;
        if (it->after > 0) {
            --it->after;
            return std::nullopt;
        }
        // Copied before the count changes, because erase destroys the entry.
        Injection found = *it;
        if (it->times > 0 && --it->times == 0) injections_.erase(it);
        return found;
    }
    return std::nullopt;
}

nlohmann::json ServiceState::pendingInjections() {
    std::lock_guard<std::mutex> guard(injectionLock_);
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& injection : injections_)
        pending.push_back({{"operation", injection.operation},
                           {"action", injection.action},
                           {"times", injection.times}});
    return pending;
}

void ServiceState::logRequest(const nlohmann::json& entry) {
    std::lock_guard<std::mutex> guard(logLock_);
    requests_.push_back(entry);
    // Bytes that are not valid UTF-8 are replaced; dump would throw on them by default.
    log_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    log_.flush();
}

nlohmann::json ServiceState::requests() {
    std::lock_guard<std::mutex> guard(logLock_);
    return requests_;
}
