#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <QLabel>
#include <QProgressBar>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TestEnvironment.h"
#include "common/UDPClient.h"
#include "installer/InstallerFixture.h"
#include "updater/StovariAppDelegate.h"
#include "updater/UpdaterWindow.h"

// The update tool with stand-ins among its resources: a fetcher that records its arguments
// and, on SIGUSR1, that it was cancelled (and ends by itself after a while), and a launcher
// that does nothing. Messages reach the tool's real listener.
class UpdaterFixture : public testing_support::SandboxTest {
  protected:
    UpdaterFixture() {
        environment().unset("XDG_CACHE_HOME");
        // Its output is not the test's: a test's output ends only when every holder closed it.
        std::string t = tmp();
        writeProgram("PackageFetcher",
                     "exec > /dev/null 2>&1\n"
                     "echo $$ > '" +
                         t +
                         "/fetcher.pid'\n"
                         // The trap is set before the arguments tell the test that the
                         // fetcher runs: a cancel may follow at once.
                         "trap \"echo cancelled > '" +
                         t +
                         "/fetcher.signal'; exit 4\" USR1\n"
                         "echo \"$*\" > '" +
                         t +
                         "/fetcher.args'\n"
                         "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
        writeProgram("UpdateLauncher", "exit 0\n");
    }

    ~UpdaterFixture() override {
        int pid = std::atoi(readFile(tmp() + "/fetcher.pid").c_str());
        if (pid > 0) kill(pid, SIGKILL);
    }

    std::string resources() const { return tmp() + "/resources"; }
    void writeProgram(const std::string& name, const std::string& body) {
        writeFile(resources() + "/" + name, "#!/bin/sh\n" + body);
        chmod((resources() + "/" + name).c_str(), 0755);
    }

    // The application is made on first use, on the platform the test has chosen by then.
    std::unique_ptr<updater::StovariAppDelegate> makeDelegate(InstallerAlerts* shownBy = nullptr) {
        testApplication();
        return std::make_unique<updater::StovariAppDelegate>(
            resources(), shownBy ? *shownBy : alerts, [this] { quit = true; });
    }

    // The listener's socket, from the fetcher's arguments ("<url> <socket> 0").
    std::optional<std::string> listener() {
        if (!processEventsUntil([&] {
                std::string args = readFile(tmp() + "/fetcher.args");
                return args.find(" 0\n") != std::string::npos;
            }))
            return std::nullopt;
        std::string args = readFile(tmp() + "/fetcher.args");
        size_t first = args.find(' ');
        return args.substr(first + 1, args.rfind(' ') - first - 1);
    }
    void send(const std::string& socket, const std::string& text) {
        UDPClient client;
        client.setServerAddress(socket);
        ASSERT_TRUE(client.sendMessage(text));
    }

    RecordedAlerts alerts;
    bool quit = false;
};
