#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/LoginManager.h"
#include "platform/ipc/BusConnection.h"

namespace testsupport {

// Stands in for the login manager: hands out inhibitors as the write ends of pipes (a lock is
// released when every copy of its write end is closed, which its read end shows as a hang-up)
// and announces sleep and power-off when told.
class StandInLoginManager {
  public:
    explicit StandInLoginManager(const std::string& address)
        : bus_(platform::ipc::BusConnection::open("login manager", address)) {
        bus_->setHandlers([this] { object_.reset(); }, {});
        bus_->performAndWait([this](sdbus::IConnection& connection) {
            connection.requestName(platform::loginManager::kService);
            object_ = sdbus::createObject(connection, platform::loginManager::kObjectPath);
            object_->registerMethod("Inhibit")
                .onInterface(platform::loginManager::kManagerInterface)
                .implementedAs([this](const std::string& what, const std::string& who,
                                      const std::string& why, const std::string& mode) {
                    int ends[2];
                    if (pipe2(ends, O_CLOEXEC) != 0) throw sdbus::Error("test.Failed", "no pipe");
                    std::lock_guard lock(mutex_);
                    locks_.push_back({what + " " + mode + " " + who + ": " + why,
                                      platform::FileDescriptor(ends[0])});
                    return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
                });
            for (const char* signal : {"PrepareForSleep", "PrepareForShutdown"}) {
                object_->registerSignal(signal)
                    .onInterface(platform::loginManager::kManagerInterface)
                    .withParameters<bool>();
            }
            object_->finishRegistration();
        });
    }

    ~StandInLoginManager() { bus_->close(); }

    void announce(const char* signal, bool starting) {
        bus_->performAndWait([&](sdbus::IConnection&) {
            object_->emitSignal(signal)
                .onInterface(platform::loginManager::kManagerInterface)
                .withArguments(starting);
        });
    }

    // Every lock asked for, in order: "<what> <mode> <who>: <why>".
    std::vector<std::string> taken() const { return locks(false); }
    // Those of them still held.
    std::vector<std::string> held() const { return locks(true); }

  private:
    struct Lock {
        std::string description;
        platform::FileDescriptor readEnd;
    };
    std::vector<std::string> locks(bool onlyHeld) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> descriptions;
        for (const Lock& each : locks_) {
            pollfd ready{each.readEnd.get(), POLLIN, 0};
            const bool released = poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP);
            if (!onlyHeld || !released) descriptions.push_back(each.description);
        }
        return descriptions;
    }

    std::shared_ptr<platform::ipc::BusConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;  // only on the bus thread
    mutable std::mutex mutex_;
    std::vector<Lock> locks_;
};

}  // namespace testsupport
