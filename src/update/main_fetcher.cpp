// PackageFetcher: downloads an update package and its signature into the user's cache folder
// and reports to the update tool's listener (its socket path as the second argument; the third,
// the port, is not used by local sockets). SIGUSR1 cancels the download.
//
// Exit status: 0 downloaded; 1 wrong number of arguments; 3 the download folder cannot be
// prepared; 4 the download failed or was cancelled.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/client/STVNetworkTool.h"
#include "common/LocalMessages.h"
#include "common/SystemUtilitiesHelper.h"
#include "common/UDPClient.h"
#include "update/DownloadManager.h"
#include "update/UpdatePaths.h"

namespace {

volatile std::sig_atomic_t canceled = 0;

void onSignal(int number) {
    // Only what is safe in a signal handler: a fixed buffer and write(2).
    char line[] = "Received signal 00\n";
    line[16] = static_cast<char>('0' + number / 10 % 10);
    line[17] = static_cast<char>('0' + number % 10);
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, sizeof line - 1);
    canceled = 1;
}

void log(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

void cleanUp(const std::string& folder) {
    if (!SystemUtilitiesHelper::remove(folder, true))
        log("Cannot remove temporary path: " + folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr,
                     "Usage: <URL address to update package> <update tool socket path> "
                     "<update tool port number>\n");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    std::string url = argv[1];
    std::unique_ptr<UDPClient> client;
    if (argc == 4) {
        client = std::make_unique<UDPClient>();
        client->setServerAddress(std::string(argv[2]));
    }
    DownloadManager reporter(client.get(), "", true);

    auto folder = UpdatePaths::downloadFolder();
    if (!folder || !DownloadManager::makeOrCleanDirectory(*folder) ||
        chmod(folder->c_str(), 0700) != 0) {
        log("Cannot create zip extract path at:" + folder.value_or("(no home folder)"));
        if (client)
            reporter.sendFailure({"The update could not be saved on this computer.",
                                  "Its download folder " + folder.value_or("(no home folder)") +
                                      " cannot be prepared."});
        else
            log("Cannot send error - udpClient are nil.");
        return 3;
    }

    DownloadManager::Route route;
    route.extraCAFile = STVNetworkTool::settings().extraCAFile;
    route.connectTo = STVNetworkTool::connectToForHost(STVNetworkTool::hostOfURL(url));
    std::string package = *folder + "/" + UpdatePaths::kPackageName;
    // The small signature first, quietly: the package's own progress then ends the download.
    bool downloaded = DownloadManager::downloadFile(url + UpdatePaths::kSignatureSuffix,
                                                    package + UpdatePaths::kSignatureSuffix,
                                                    client.get(), &canceled, route, false) &&
                      DownloadManager::downloadFile(url, package, client.get(), &canceled, route);
    if (!downloaded) {
        log("Cannot download file: " + url);
        cleanUp(*folder);
        return 4;
    }
    if (client)
        client->sendMessage(std::string(LocalMessages::kRunUpdateApplicationAndExit));
    else
        log("Cannot send download finished - udpClient are nil.");
    return 0;
}
