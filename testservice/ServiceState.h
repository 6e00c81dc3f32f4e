#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Everything the test service keeps: per client id the registered devices with their stored
// files and folder rules, the open upload transactions, the answers it was told to give
// instead of the normal ones, and the log of every request it received.
class ServiceState {
  public:
    struct StoredFile {
        bool folder = false;
        std::string data;
        std::string eTag;
        std::string modifyTime;
    };
    struct Device {
        std::string id;
        std::string name;
        std::string type;
        std::string rules;  // the fscrList XML as received
        std::string lastUpdate;
        std::map<std::string, StoredFile> files;  // path -> file or folder
        bool refusesRemoval = false;              // removeDevice answers "success" false
    };
    struct Transaction {
        std::string clientId;
        std::string deviceId;
        std::string path;
        std::string type;
        std::string modifyTime;
        std::string data;
    };
    // An answer to give instead of the normal one.
    struct Injection {
        std::string operation;  // SOAP operation, JSON mode, or "*"
        std::string action;     // "fault", "malformed", "delay", "drop", "status"
        std::string description;
        int delayMs = 0;
        int status = 503;
        std::string retryAfter;  // "status": the Retry-After header's value, if any
        int times = 1;           // -1: until cleared
        int after = 0;           // matching requests that pass untouched first
    };

    explicit ServiceState(const std::string& logPath);

    std::mutex& lock() { return lock_; }
    // Under lock(). Devices belong to the account of the client; a client of no known account
    // keeps its own.
    std::map<std::string, Device>& devices(const std::string& clientId) {
        return clients_[ownerOf(clientId)];
    }
    std::string ownerOf(const std::string& clientId) const {
        auto account = accountOfClient_.find(clientId);
        return account == accountOfClient_.end() ? clientId : account->second;
    }
    void setAccountOfClient(const std::string& clientId, const std::string& accountId) {
        accountOfClient_[clientId] = accountId;
    }
    Device* device(const std::string& clientId, const std::string& deviceId);
    // Removes the device; requests that name it later are answered "DeviceRemoved".
    void removeDevice(const std::string& clientId, const std::string& deviceId) {
        devices(clientId).erase(deviceId);
        removedDevices_[ownerOf(clientId)].insert(deviceId);
    }
    // The fault for a device id that names no device.
    std::string missingDeviceFault(const std::string& clientId, const std::string& deviceId) {
        return removedDevices_[ownerOf(clientId)].count(deviceId) ? "DeviceRemoved"
                                                                  : "DeviceNotFound";
    }
    std::map<std::string, Transaction>& transactions() { return transactions_; }
    std::string newETag() { return "etag-" + std::to_string(++counter_); }
    std::string newId(const std::string& prefix) { return prefix + std::to_string(++counter_); }
    std::optional<nlohmann::json>& message() { return message_; }
    // What writeTransaction answers as processingTime when nothing is set: a service that
    // stores a chunk as it arrives needs a few tens of milliseconds more for it. (Answering the
    // time this service took to decode the chunk, as it did, made a client wait as long again
    // after each large chunk.)
    static constexpr long kDefaultProcessingTimeMs = 20;
    std::optional<long>& processingTimeMs() { return processingTimeMs_; }
    std::map<std::string, nlohmann::json>& metrics() { return metrics_; }
    std::vector<std::string>& callbacks() { return callbacks_; }
    std::vector<nlohmann::json>& logReports() { return logReports_; }

    // Locks by itself:
    void inject(const Injection& injection);
    void clearInjections();
    std::optional<Injection> takeInjection(const std::string& operation);
    // The injections still waiting for their requests: operation, action and times left.
    nlohmann::json pendingInjections();
    void logRequest(const nlohmann::json& entry);
    nlohmann::json requests();

  private:
    std::mutex lock_;
    std::map<std::string, std::map<std::string, Device>> clients_;
    std::map<std::string, std::string> accountOfClient_;
    std::map<std::string, std::set<std::string>> removedDevices_;
    std::map<std::string, Transaction> transactions_;
    std::optional<nlohmann::json> message_;
    std::optional<long> processingTimeMs_;
    std::map<std::string, nlohmann::json> metrics_;
    std::vector<std::string> callbacks_;
    std::vector<nlohmann::json> logReports_;
    std::uint64_t counter_ = 0;

    std::mutex injectionLock_;
    std::vector<Injection> injections_;

    std::mutex logLock_;
    std::vector<nlohmann::json> requests_;
    std::ofstream log_;
};
