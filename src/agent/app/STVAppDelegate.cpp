#include "agent/app/STVAppDelegate.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/backup/STVSharedState.h"
#include "agent/client/STVClientManager.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/device/STVClientAndDeviceManagersMediator.h"
#include "agent/device/STVDeviceManager.h"
#include "agent/ipc/STVDaemonConnection.h"
#include "common/STVAppSupport.h"
#include "common/STVLogger.h"
#include "connector/STVUserUnits.h"
#include "platform/FileContents.h"
#include "platform/PrivilegedRunner.h"
#include "platform/PropertyList.h"
#include "platform/SerialQueue.h"
#include "platform/SystemPaths.h"
#include "platform/SystemPowerEvents.h"

namespace {

const char* const kAgentPlist = "com.stovari.agent.plist";
const char* const kMenuPlist = "com.stovari.menu.plist";

}  // namespace

STVAppDelegate::STVAppDelegate() = default;

STVAppDelegate::~STVAppDelegate() {
    powerEvents_.reset();
    launchSettingsQueue_.reset();
    // The IPC server's adapters keep the managers until the server goes.
    sMediator_.reset();
    if (daemonConnection_) daemonConnection_->stopServer();
    // The feed lets go of its poster, which holds the IPC server, on its own queue: waiting for
    // it leaves the last hold on the server, and with it the managers, to this thread, so that
    // nothing of them is still being torn down while the process exits.
    STVBackupEventProcessor::defaultProcessor().setPoster(nullptr);
    STVBackupEventProcessor::defaultProcessor().sync();
    daemonConnection_.reset();
}

void STVAppDelegate::initialize() {
    // Folders lower in the agent reach what stands above them only through what is handed
    // in here: the feed, the sleep prevention and the IPC server.
    STVDeviceInformationHandler::setDeviceRemovedPoster([] {
        STVBackupEventProcessor::defaultProcessor().addEvent(
            STVBackupEventProcessor::kRemovedEvent);
    });
    sMediator_ = std::make_unique<STVClientAndDeviceManagersMediator>();
    // The stored login is restored once the agent's name is on the bus: opening the keychain
    // takes a while, and other programs should find the agent at once. Their calls wait until
    // the login is restored.
    STVClientManager::Environment clientEnvironment;
    clientEnvironment.restoreLater = true;
    clientEnvironment.sleepPreventer = [](bool preventsSleep) {
        STVSharedState::sharedState().setPreventsSleep(preventsSleep);
    };
    auto clientManager = std::make_shared<STVClientManager>(std::move(clientEnvironment));
    sMediator_->setClientManager(clientManager);
    sMediator_->setDeviceManager(std::make_shared<STVDeviceManager>());
    // Empty when another agent of this user holds a port name: this one then runs without
    // the vended object and the notifications.
    daemonConnection_ = STVDaemonConnection::create(
        sMediator_->clientManager(), sMediator_->deviceManager(), {.holdCalls = true});
    if (auto server = daemonConnection_) {
        STVBackupEventProcessor::defaultProcessor().setPoster(
            [server](const platform::Value& userInfo) {
                server->postSTVEventNotificationWithObject(userInfo);
            });
    }
    // With both managers set, a restored login reaches the device manager, which only then
    // looks at the mounted volumes.
    clientManager->restoreStoredLogin();
    if (daemonConnection_) daemonConnection_->answerCalls();
    STVLogger::defaultLogger().processCachedLogs();
}

STVClientManager* STVAppDelegate::clientManager() const {
    return sMediator_ ? sMediator_->clientManager().get() : nullptr;
}

STVDeviceManager* STVAppDelegate::deviceManager() const {
    return sMediator_ ? sMediator_->deviceManager().get() : nullptr;
}

void STVAppDelegate::applicationDidFinishLaunching() {
    initialize();
    platform::SystemPowerEvents::setLog([](const std::string& line) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelInfo, "", line, false);
    });
    powerEvents_ = platform::SystemPowerEvents::start(
        static_cast<unsigned>(platform::SystemPowerEvents::Event::Sleep), "Stovari",
        "Stopping the backup before the computer sleeps");
    launchSettingsQueue_ = std::make_unique<platform::SerialQueue>("launch settings");
    launchSettingsQueue_->async([this] {
        if (userNotHaveOwnPlists()) addPlistsToUser();
        STVAppSupport().writeKey("KeepAlive", platform::Value(true));
        loadDriveAgent();
    });
}

void STVAppDelegate::loadDriveAgent() {
    // A sandboxed installation's units are unknown to the user's service manager, which must
    // not start an installed drive for it.
    if (!platform::paths::root().empty()) return;
    platform::PrivilegedRunner::Options quiet;
    quiet.output = [](std::string_view) {};
    auto started = platform::PrivilegedRunner::run(
        {"/usr/bin/systemctl", "--user", "--no-block", "start", STVUserUnits::kDriveUnit}, quiet);
    if (!started.succeeded()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            std::string("The drive's unit ") + STVUserUnits::kDriveUnit + " was not started",
            false);
    }
}

bool STVAppDelegate::userNotHaveOwnPlists() const {
    auto folder = platform::paths::userLaunchAgents();
    if (!folder) return true;
    int fd = open((std::filesystem::path(*folder) / kAgentPlist).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    close(fd);
    return false;
}

void STVAppDelegate::addPlistsToUser() {
    auto folder = platform::paths::userLaunchAgents();
    if (!folder) return;
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::create_directories(*folder, ignored);
    const fs::path system = platform::paths::systemLaunchAgents();
    for (const char* name : {kAgentPlist, kMenuPlist}) {
        fs::copy_file(system / name, fs::path(*folder) / name, fs::copy_options::overwrite_existing,
                      ignored);
    }
    const std::string menu = fs::path(*folder) / kMenuPlist;
    editPlist(menu, "RunAtLoad", "true");
    editPlist(menu, "KeepAlive", "true");
}

bool STVAppDelegate::editPlist(const std::string& path, const std::string& key,
                               const std::string& value) {
    auto contents = platform::plist::readFile(path);
    if (!contents || !contents->isDictionary()) return false;
    platform::Value denoted = value == "true"    ? platform::Value(true)
                              : value == "false" ? platform::Value(false)
                                                 : platform::Value(value);
    // A missing entry is added: the copied launch agent must end up with the value either way.
    contents->set(key, denoted);
    auto xml = platform::plist::toXml(*contents);
    return xml && platform::files::replaceContents(path, *xml);
}
