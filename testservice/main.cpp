// stovari-testservice: a local stand-in for the backup service.
//
//   stovari-testservice --state-folder DIR [--open-port N] [--authenticated-port N]
//                       [--sms-host H] [--tsms-host H] [--io-host H] [--pages-host H]
//                       [--web-site-host H] [--accounts FILE]
//
// Ports default to free ones. When both listen it writes DIR/service.json and prints
// "ready <the same JSON>" on one line. Control commands are read as JSON lines from standard
// input and answered as JSON lines on standard output. SIGINT, SIGTERM or {"command":"quit"}
// stop it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "TestService.h"

namespace {

int usage() {
    std::cerr << "usage: stovari-testservice --state-folder DIR [--open-port N] "
                 "[--authenticated-port N] [--sms-host H] [--tsms-host H] [--io-host H] "
                 "[--pages-host H] [--web-site-host H] [--accounts FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TestService::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (option == "--state-folder")
            options.stateFolder = value;
        else if (option == "--open-port")
            options.openPort = std::atoi(value.c_str());
        else if (option == "--authenticated-port")
            options.authenticatedPort = std::atoi(value.c_str());
        else if (option == "--sms-host")
            options.hosts.sms = value;
        else if (option == "--tsms-host")
            options.hosts.tsms = value;
        else if (option == "--io-host")
            options.hosts.io = value;
        else if (option == "--pages-host")
            options.pagesHost = value;
        else if (option == "--web-site-host")
            options.webSiteHost = value;
        else if (option == "--accounts")
            options.accountsFile = value;
        else
            return usage();
    }
    if (options.stateFolder.empty()) return usage();
    mkdir(options.stateFolder.c_str(), 0700);

    // Signals are taken by sigwait below, not by whichever thread they hit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TestService service(options);
    if (!service.start()) {
        std::cerr << "stovari-testservice: cannot start in " << options.stateFolder << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << "ready " << service.description().dump() << std::endl;

    std::thread control([&service] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
            if (request.is_object() && request.value("command", "") == "quit") break;
            nlohmann::json reply = request.is_object()
                                       ? service.command(request)
                                       : nlohmann::json{{"ok", false}, {"error", "not JSON"}};
            std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << std::endl;
        }
        // Without a controller the service keeps serving until it is stopped by a signal,
        // except after "quit".
        if (std::cin) kill(getpid(), SIGTERM);
    });
    control.detach();

    int received = 0;
    sigwait(&stopSignals, &received);
    // Connections kept alive would hold the serving threads for their whole time-out; the
    // process ends without waiting for them.
    std::cout.flush();
    _exit(0);
}
