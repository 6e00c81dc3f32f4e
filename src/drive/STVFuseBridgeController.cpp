#include "drive/STVFuseBridgeController.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <future>
#include <vector>

#include "agent/client/STVCertificateRepository.h"
#include "agent/client/STVClientImpl.h"
#include "agent/client/STVClientRepositoryKeyChainImpl.h"
#include "common/ApplicationsPaths.h"
#include "common/STVLogger.h"
#include "connector/DaemonConnectionName.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVCommonInfo.h"
#include "drive/DriveDesktopBus.h"
#include "drive/DriveMount.h"
#include "drive/FixedClient.h"
#include "drive/STVFinderIntegrationTools.h"
#include "platform/PrivilegedRunner.h"
#include "platform/RunLoop.h"
#include "platform/SystemPaths.h"
#include "platform/SystemPowerEvents.h"
#include "platform/ipc/Client.h"

namespace {

using platform::Value;

// A call to the agent that takes longer counts as a broken link.
constexpr std::chrono::milliseconds kCallLimit{10000};
// Each round unmounts one of the mounts stacked on the folder; more than this is not stacking.
constexpr int kMostStackedMounts = 64;
constexpr const char* kFusermount = "/usr/bin/fusermount3";
// The login manager holds a power-off back for a few seconds at most (5 by default).
constexpr std::chrono::seconds kPowerOffWait{10};

void log(STVLogLevel level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", message, false);
}

// The login the agent stored in the private keychain, with its identity.
std::shared_ptr<STVClient> keychainClient() {
    auto record =
        STVClientRepositoryKeyChainImpl().restoreClientWithName(platform::paths::currentUserName());
    if (!record) return nullptr;
    auto identity = STVCertificateRepository().copyIdentityForClientId(record->clientId());
    if (!identity) return nullptr;
    return std::make_shared<FixedClient>(record->clientId(), identity);
}

bool unmount(const std::string& mountPoint, bool lazily) {
    std::vector<std::string> argv{kFusermount, "-u", "-q"};
    if (lazily) argv.push_back("-z");
    argv.push_back("--");
    argv.push_back(mountPoint);
    platform::PrivilegedRunner::Options quiet;
    quiet.output = [](std::string_view) {};
    return platform::PrivilegedRunner::run(argv, quiet).succeeded();
}

// A mount whose file system has gone answers ENOTCONN to everything.
bool isStale(const std::string& mountPoint) {
    struct stat facts {};
    return stat(mountPoint.c_str(), &facts) != 0 && errno == ENOTCONN;
}

}  // namespace

STVFuseBridgeController::STVFuseBridgeController(Environment environment)
    : environment_(std::move(environment)) {
    if (!environment_.restoreClient) environment_.restoreClient = keychainClient;
    endedObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        kFuseExitedMainUnexpectedlyNotification, nullptr,
        [this](const platform::Notification& notification) {
            // Only the current mount's end counts; an earlier one has been dealt with.
            if (bridge_ && notification.object == bridge_.get())
                fuseExitedMainNoificationReceived();
        });
    powerOffObservation_ = platform::SystemPowerEvents::workspaceCenter().addObserver(
        platform::SystemPowerEvents::kWillPowerOffNotification, nullptr,
        [this](const platform::Notification&) { powerOffAnnounced(); });
    platform::SystemPowerEvents::setLog(
        [](const std::string& line) { log(STVLogLevelInfo, line); });
    powerEvents_ = platform::SystemPowerEvents::start(
        static_cast<unsigned>(platform::SystemPowerEvents::Event::PowerOff), "Stovari drive",
        "Unmounting the virtual drive before the computer powers off");
    desktop_ = DriveDesktopBus::open(platform::RunLoop::current(), environment_.busAddress);
    if (desktop_) desktop_->onDesktopIconChange([this] { desktopIconChanged(); });

    const std::string user =
        environment_.userName.empty() ? platform::paths::currentUserName() : environment_.userName;
    std::vector<std::string> names;
    for (unsigned seed = 0; seed < daemonConnectionNameMaximalSeed(); ++seed)
        if (auto name = daemonConnectionNameAndSeed(user, seed)) names.push_back(*name);
    platform::ipc::Client::Listener listener;
    listener.notification = [this](const platform::ipc::Client::Notification& heard) {
        if (heard.name == kIDaemonConnectionBecomeAvailableNotification) {
            if (!linked_) connectionAlive();
        } else if (linked_ && heard.name == kIDaemonConnectionConnectionStatusChangedNotification &&
                   heard.object == distributedNotificationObject_) {
            checkConnectionStatus();
        }
    };
    listener.connectionDied = [this] {
        if (linked_) connectionDidDie();
    };
    client_ = platform::ipc::Client::create(names, listener, environment_.busAddress);
    if (!client_) log(STVLogLevelError, "The drive cannot reach the session bus");
    removeWhatACrashLeft();
    connect();
}

STVFuseBridgeController::~STVFuseBridgeController() {
    *alive_ = false;
    platform::SystemPowerEvents::workspaceCenter().removeObserver(powerOffObservation_);
    powerEvents_.reset();
    platform::NotificationCenter::defaultCenter().removeObserver(endedObservation_);
    desktop_.reset();
    killFuse();
    client_.reset();
    auto mountPoint = ApplicationsPaths::stodrivePath();
    if (mountPoint) unmount(*mountPoint, false);
}

void STVFuseBridgeController::removeWhatACrashLeft() {
    auto mountPoint = ApplicationsPaths::stodrivePath();
    if (!mountPoint || !isStale(*mountPoint)) return;
    log(STVLogLevelWarn, "The drive's folder holds a mount whose program has ended: it is removed");
    removeMountsOn(*mountPoint);
    STVFinderIntegrationTools::removeDesktopShortcut();
    STVFinderIntegrationTools::removeSharedItem();
}

void STVFuseBridgeController::connect() {
    linked_ = false;
    distributedNotificationObject_.clear();
    if (!client_ || !client_->connect(kCallLimit)) return;
    Value object = call("distributedNotificationObject");
    if (!object.asText()) {
        client_->disconnect();
        return;
    }
    linked_ = true;
    distributedNotificationObject_ = *object.asText();
    log(STVLogLevelInfo,
        "The drive is linked to the agent " + client_->connectedName().value_or(""));
    checkConnectionStatus();
}

void STVFuseBridgeController::connectionAlive() {
    connect();
}

void STVFuseBridgeController::connectionDidDie() {
    log(STVLogLevelInfo, "The drive lost its agent");
    killFuse();
    linked_ = false;
    distributedNotificationObject_.clear();
}

Value STVFuseBridgeController::call(const std::string& member) {
    if (!client_) return {};
    auto wire = daemonConnectionMember(member);
    auto reply = client_->call(member, std::string(wire->in), {}, kCallLimit);
    if (!reply.ok() || reply.values.empty()) return {};
    return reply.values.front();
}

void STVFuseBridgeController::checkConnectionStatus() {
    if (!linked_) return;
    // No answer (a broken link) counts as logged out.
    const auto status = call("connectionStatus").asInteger().value_or(0);
    if (status == 0) {
        killFuse();
    } else if (status == 2) {
        startFuse();
    }
}

void STVFuseBridgeController::startFuse() {
    if (bridge_) return;
    setUpFuse();
    bridge_->loginComplete();
}

void STVFuseBridgeController::setUpFuse() {
    bridge_.reset();
    auto client = environment_.restoreClient();
    if (!client) log(STVLogLevelWarn, "The drive finds no stored login: its requests will fail");
    bridge_ = std::make_unique<DriveMount>(client, [this](std::int64_t& total, std::int64_t& used) {
        return getSDriveTotalSpace(total, used);
    });
    DriveMount* mount = bridge_.get();
    bridge_->setEndedUnexpectedly([mount] {
        platform::RunLoop::main().perform([mount] {
            platform::NotificationCenter::defaultCenter().post(
                kFuseExitedMainUnexpectedlyNotification, mount);
        });
    });
    mountPoint_ = ApplicationsPaths::stodrivePath().value_or("");
    removeMountsOn(mountPoint_);
    std::error_code ignored;
    std::filesystem::create_directories(mountPoint_, ignored);
    bridge_->setMountPoint(mountPoint_);
}

void STVFuseBridgeController::removeMountsOn(const std::string& mountPoint) {
    if (mountPoint.empty()) return;
    for (int round = 0; round < kMostStackedMounts; ++round) {
        if (!unmount(mountPoint, isStale(mountPoint))) return;
    }
}

bool STVFuseBridgeController::endMount(DriveMount& mount) {
    if (!mount.isExecuting()) return true;
    mount.die();
    mount.stop();
    if (mount.waitUntilFinished(environment_.stopLimit)) return true;
    // A file system that does not end (a request that hangs) is detached.
    log(STVLogLevelWarn, "The drive did not end in time and is detached");
    unmount(mount.mountPoint(), true);
    return mount.waitUntilFinished(environment_.stopLimit);
}

void STVFuseBridgeController::killFuse() {
    std::unique_ptr<DriveMount> bridge = std::move(bridge_);
    // A thread that still has not ended keeps its mount: it is left to finish on its own.
    if (bridge && !endMount(*bridge)) (void)bridge.release();
}

void STVFuseBridgeController::unloadAgent() {
    if (environment_.unloadAgent) environment_.unloadAgent();
}

void STVFuseBridgeController::fuseExitedMainNoificationReceived() {
    log(STVLogLevelWarn, "The drive was unmounted from outside");
    if (!desktop_) {
        unloadAgent();
        return;
    }
    DriveMount* asked = bridge_.get();
    desktop_->askToRestore([this, asked](DriveDesktopBus::Answer answer) {
        if (answer == DriveDesktopBus::Answer::Restore) {
            log(STVLogLevelInfo, "The drive is restored");
            if (bridge_.get() == asked) killFuse();
            checkConnectionStatus();
        } else {
            log(STVLogLevelInfo, "The drive stays unmounted, and ends");
            unloadAgent();
        }
    });
}

bool STVFuseBridgeController::getSDriveTotalSpace(std::int64_t& total, std::int64_t& used) {
    if (!linked_) return false;
    auto account = STVAccountInfo::fromDictionary(call("accountInfo"));
    auto common = STVCommonInfo::fromDictionary(call("commonInfo"));
    if (!account || !common || !common->totalStorageSize()) return false;
    // A plan whose bytes do not fit in 64 bits is no plan the service has.
    if (account->planSizeGB() < 0 || account->planSizeGB() > (INT64_MAX >> 30)) return false;
    total = account->planSizeGB() << 30;
    used = *common->totalStorageSize();
    return true;
}

void STVFuseBridgeController::systemWillPowerOff() {
    log(STVLogLevelInfo, "The computer powers off: the drive is unmounted");
    // The ended mount stays, so that nothing mounts again before the machine goes down.
    if (bridge_ && !endMount(*bridge_)) (void)bridge_.release();
}

void STVFuseBridgeController::powerOffAnnounced() {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    bool queued = platform::RunLoop::main().perform([this, alive = alive_, done] {
        if (*alive) systemWillPowerOff();
        done->set_value();
    });
    if (queued) ended.wait_for(kPowerOffWait);
}

bool STVFuseBridgeController::isMounted() const {
    return bridge_ && bridge_->isExecuting();
}

void STVFuseBridgeController::desktopIconChanged() {
    if (bridge_) bridge_->checkStateDesktopShortcut();
}
