#include "daemon/SilentUpdateManager.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/LocalMessages.h"
#include "common/StVDaemonIPCConnector.h"
#include "common/SystemUtilitiesHelper.h"
#include "daemon/DirectoryCreator.h"
#include "platform/PrivilegedRunner.h"
#include "platform/SystemPaths.h"
#include "update/UpdatePaths.h"

namespace {

void log(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::optional<std::string> userName(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

}  // namespace

SilentUpdateManager::SilentUpdateManager() = default;

SilentUpdateManager::~SilentUpdateManager() {
    stopServer();
}

std::string SilentUpdateManager::socketPath() {
    return platform::paths::systemSocketFolder() + "/daemon";
}

bool SilentUpdateManager::setupServer() {
    if (udpServer_) return true;
    std::string folder = platform::paths::systemSocketFolder();
    if (!SystemUtilitiesHelper::makeDirectory(folder) || chmod(folder.c_str(), 0755) != 0) {
        return false;
    }
    auto server = std::make_unique<UDPServer>();
    if (!server->setupLocalServer(socketPath(), UDPServer::Senders::AnyUser)) return false;
    SystemUtilitiesHelper::makeDirectory(platform::paths::productRuntimeFolder());
    if (!StVDaemonIPCConnector::publishSocketPath(socketPath())) {
        log("Cannot write the port file " + StVDaemonIPCConnector::portFilePath());
    }
    server->setCallbackOnReceiveData(
        [this](const std::optional<std::string>& text, const UDPServer::Sender& sender) {
            handleMessageFromPackageFetcher(text, sender);
        });
    udpServer_ = std::move(server);
    serving_ = std::thread([server = udpServer_.get()] { server->serve(); });
    return true;
}

void SilentUpdateManager::stopServer() {
    if (!udpServer_) return;
    udpServer_->stopServer();
    if (serving_.joinable()) serving_.join();
    udpServer_.reset();
}

void SilentUpdateManager::handleMessageFromPackageFetcher(const std::optional<std::string>& text,
                                                          const UDPServer::Sender& sender) {
    if (!text) return;
    if (text->rfind(LocalMessages::kMkdirCommand, 0) == 0) {
        auto folder = LocalMessages::folderOfFolderRequest(*text);
        if (!folder) return;
        std::string answer = DirectoryCreator::mkdir(*folder);
        if (answer != LocalMessages::kFolderCreated) log(answer);
        udpServer_->answer(sender, answer);
        return;
    }
    // The user is the sender the kernel vouches for; the text must agree with it.
    if (*text != std::to_string(sender.uid)) {
        log("Refused update request \"" + *text + "\" from user " + std::to_string(sender.uid));
        return;
    }
    runUpdateApplication(sender.uid);
}

void SilentUpdateManager::runUpdateApplication(uid_t user) const {
    auto name = userName(user);
    auto folder = name ? UpdatePaths::downloadFolder(*name) : std::nullopt;
    if (!folder) {
        log("No update for user " + std::to_string(user) + ": no home folder");
        return;
    }
    std::vector<std::string> launcher = {UpdatePaths::launcherPath(),
                                         *folder + "/" + UpdatePaths::kPackageName, "-silentMode",
                                         "-realUserUID", std::to_string(user)};
    // Not waited for; the thread only collects the launcher when it ends.
    std::thread([launcher] {
        auto result = platform::PrivilegedRunner::run(launcher);
        if (!result.started) log("Cannot start the update launcher: " + result.error);
    }).detach();
}
