/*
 * Runs the drive's operations in process, without a mount: tests call the FuseBridge directly
 * while a separate test service process holds the files. Two routes lead to that service. The
 * bridge helpers go through the drive, whereas the device and file helpers send commands straight
 * to the service, so a test can prepare data behind the drive's back or check what really arrived.
 * Time is a shared counter that stands still until a test moves it, which makes refreshes happen
 * only when wanted.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "agent/client/Base64.h"
#include "drive/DriveService.h"
#include "drive/FSObject.h"
#include "drive/FuseBridge.h"
#include "drive/ModelResolver.h"
#include "integration/ServiceFixture.h"
#include "platform/RunLoop.h"

namespace drive_testing {

// The drive's operations against a test service of its own: client "c1" with the drive
// device "drive-1" and other devices, the drive's own network thread, a clock the test moves
// and pauses that are recorded instead of slept.
class DriveTest : public ::testing::Test {
  protected:
    // The environment is set before the resolver is created, so that the resolver starts out with
    // this test's service, client and clock.
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        STVNetworkTool::useSettings(service_testing::settingsFor(service));
        identity = service.issueClient("c1");
        client = std::make_shared<service_testing::TestClient>("c1", std::vector{identity});
        if (withDriveDevice) addDevice("drive-1", "(s:) drive");
        FSObject::Environment environment;
        environment.service = &DriveService::defaultService();
        // Evaluated at each call, so a test can clear or set loggedIn midway and the drive sees
        // the change at its next look.
        environment.currentClient = [this] { return loggedIn ? client : nullptr; };
        environment.wake = [] { DriveService::networkRunLoop().wakeUp(); };
        environment.now = [this] { return clock.load(); };
        // A usual user's, whatever the test program was started with.
        environment.creationMask = 022;
        environment.sleep = [this](std::chrono::milliseconds pause) {
            // The lock lets pauses be recorded from more than one thread; a test that reads them
            // while the drive is working needs it too.
            std::lock_guard<std::mutex> guard(pausesLock);
            pauses.push_back(pause);
        };
        FSObject::setEnvironment(environment);
        bridge.createResolver();
    }
    void TearDown() override {
        // The resolver is still null when SetUp stopped at its first assertion, as TearDown runs
        // even then.
        if (bridge.resolver()) bridge.resolver()->flushAll();
    }

    // `lastUpdate`: the last backup as the service gives it (empty: the service's default).
    void addDevice(const std::string& id, const std::string& name,
                   const std::string& lastUpdate = "") {
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", id},
                         {"name", name},
                         {"type", "WINDOWS_SYSTEM"},
                         {"lastUpdate", lastUpdate}});
    }
    void putFile(const std::string& device, const std::string& path, const std::string& data) {
        Base64::Bytes bytes(data.begin(), data.end());
        service.command({{"command", "putFile"},
                         {"clientId", "c1"},
                         {"deviceId", device},
                         {"path", path},
                         {"data", Base64::base64Encoding(bytes)}});
    }
    // The stored bytes, or "(none)".
    std::string storedFile(const std::string& path, const std::string& device = "drive-1") {
        // Asks the service, not the drive, so bytes the drive has yet to send do not show. A
        // stored empty file gives "", which keeps it apart from "(none)".
        auto reply = service.command(
            {{"command", "file"}, {"clientId", "c1"}, {"deviceId", device}, {"path", path}});
        if (!reply.value("exists", false)) return "(none)";
        auto bytes = Base64::dataWithBase64EncodedString(reply.value("data", ""));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "(bad)";
    }
    // The names a folder lists, "." and ".." included.
    std::vector<std::string> list(const std::string& path, int* result = nullptr) {
        std::vector<std::string> names;
        // Returning 0 accepts the name and lets the listing go on. Names gathered before an error
        // are still returned, so only `result` tells a failure from a short listing.
        int r = bridge.readdir(path.c_str(), [&](const std::string& name) {
            names.push_back(name);
            return 0;
        });
        if (result) *result = r;
        return names;
    }
    // How many requests of the SOAP operation reached the service.
    int sent(const std::string& operation) {
        int count = 0;
        for (const auto& request : service.requests())
            if (request.value("operation", "") == operation) ++count;
        return count;
    }
    void inject(const std::string& operation, const std::string& action,
                const std::string& description = "", int times = 1, int after = 0) {
        service.inject({{"operation", operation},
                        {"action", action},
                        {"description", description},
                        {"times", times},
                        {"after", after}});
    }
    int write(const std::string& path, const std::string& data, off_t offset = 0) {
        return bridge.write(path.c_str(), data.data(), data.size(), offset);
    }
    std::string read(const std::string& path, std::size_t size, off_t offset = 0) {
        std::string buffer(size, '\0');
        int count = bridge.read(path.c_str(), buffer.data(), size, offset);
        // A short read gives a shorter string: 4 bytes read of 10 asked for give 4 characters. A
        // negative result becomes text, such as "error -2" for -ENOENT.
        return count < 0 ? "error " + std::to_string(count) : buffer.substr(0, count);
    }
    struct stat attributes(const std::string& path, int* result = nullptr) {
        // Zeroed first, so that a failed call leaves no stray values; pass `result` to tell
        // failure from real zeros.
        struct stat record {};
        int r = bridge.getattr(path.c_str(), &record);
        if (result) *result = r;
        return record;
    }
    // Makes the nodes' ten-second refreshes due.
    void later() { clock += 11; }

    // Read once in SetUp, so it has to be changed before that, for example in a derived fixture's
    // constructor.
    bool withDriveDevice = true;
    bool loggedIn = true;
    testsupport::TestServiceProcess service;
    std::shared_ptr<const platform::Identity> identity;
    std::shared_ptr<service_testing::TestClient> client;
    // In seconds. Atomic, as the drive may ask for the time on another thread while the test moves
    // it.
    std::atomic<std::int64_t> clock{1'800'000'000};
    std::mutex pausesLock;
    std::vector<std::chrono::milliseconds> pauses;
    // Declared last and therefore destroyed first, while the service, client and clock its
    // environment refers to still exist.
    FuseBridge bridge;
};

}  // namespace drive_testing
