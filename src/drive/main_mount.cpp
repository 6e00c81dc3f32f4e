// Mounts the drive in the foreground against a given service, for tests and development:
//   stovari-drive-mount --service <service.json> --client-id <id> --certificate <pem>
//                       --key <pem> [--call-limit-ms <ms>] [--kept-folder <folder>]
//                       <mount point>
// service.json is what the test service writes into its state folder (its URLs, its
// authority and where its host names connect to). The program serves until SIGINT or SIGTERM,
// or until the folder is unmounted, committing every open transaction before it ends.
// --call-limit-ms: how long one file-system call may wait for the service (default 50 s).
// --kept-folder: where writes not yet stored are kept, so that a run that is killed leaves
// them for the next one to store (default: nowhere, they go with the process).
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVService.h"
#include "drive/DriveService.h"
#include "drive/FixedClient.h"
#include "drive/FuseBridge.h"
#include "drive/KeptWrites.h"
#include "platform/Identity.h"
#include "platform/RunLoop.h"

namespace {

std::string contentsOf(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int usage() {
    std::cerr << "usage: stovari-drive-mount --service <service.json> --client-id <id> "
                 "--certificate <pem> --key <pem> [--call-limit-ms <ms>] [--kept-folder "
                 "<folder>] <mount point>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by a thread of their own, which ends the mount; they are
    // blocked before any thread starts, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string servicePath, clientId, certificate, key, mountPoint, callLimit, keptFolder;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (argument == "--service"         ? !value(servicePath)
            : argument == "--client-id"     ? !value(clientId)
            : argument == "--certificate"   ? !value(certificate)
            : argument == "--key"           ? !value(key)
            : argument == "--call-limit-ms" ? !value(callLimit)
            : argument == "--kept-folder"   ? !value(keptFolder)
                                            : (mountPoint = argument, false))
            return usage();
    }
    if (servicePath.empty() || clientId.empty() || certificate.empty() || key.empty() ||
        mountPoint.empty())
        return usage();
    long long limit = FSObject::kCallLimit.count();
    if (!callLimit.empty()) {
        char* end = nullptr;
        limit = std::strtoll(callLimit.c_str(), &end, 10);
        if (*end != '\0' || limit <= 0) return usage();
    }

    auto description = nlohmann::json::parse(contentsOf(servicePath), nullptr, false);
    if (!description.is_object()) {
        std::cerr << "stovari-drive-mount: cannot read " << servicePath << "\n";
        return 1;
    }
    STVNetworkTool::Settings settings;
    settings.smsServerURL = description["urls"].value("SMSServerURL", "");
    settings.tsmsServerURL = description["urls"].value("TSMSServerURL", "");
    settings.ioServerURL = description["urls"].value("IOServerURL", "");
    settings.extraCAFile = description.value("ca", "");
    for (const auto& [host, target] : description["connectTo"].items())
        settings.connectTo[host] = target.get<std::string>();
    STVNetworkTool::useSettings(settings);

    auto identity = platform::Identity::createWithPEM(contentsOf(certificate), contentsOf(key));
    if (!identity) {
        std::cerr << "stovari-drive-mount: cannot read the client's certificate and key\n";
        return 1;
    }
    auto client = std::make_shared<FixedClient>(clientId, identity);
    FSObject::Environment environment;
    environment.service = &DriveService::defaultService();
    environment.currentClient = [client] { return client; };
    environment.wake = [] { DriveService::networkRunLoop().wakeUp(); };
    environment.callLimit = std::chrono::milliseconds(limit);
    FSObject::setEnvironment(environment);
    KeptWrites::setFolder(keptFolder);

    FuseBridge bridge;
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        bridge.stop();
    });
    waiter.detach();

    bool mounted = bridge.run(mountPoint);
    if (!mounted) {
        std::cerr << "stovari-drive-mount: cannot mount on " << mountPoint << "\n";
        return 1;
    }
    // The file system's teardown has committed every open transaction.
    DriveService::defaultService().cancelAllRequests();
    return 0;
}
