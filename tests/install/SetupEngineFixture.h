#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "install/AuthorizationHelper.h"
#include "install/InstallMessages.h"
#include "install/InstallerChannel.h"
#include "platform/PrivilegedRunner.h"
#include "platform/PropertyList.h"

// Runs the real setup engine, copied beside an archive made for the test, the way the installer
// window does: with administrator rights (directly as root, else through a stand-in pkexec that
// just runs the tool) and the window's end of a socket pair on its standard input. Everything
// the engine installs goes below the sandbox.
class SetupEngineFixture : public testing_support::SandboxTest {
  protected:
    struct Run {
        int exitStatus = -1;
        std::vector<std::string> messages;  // as the window received them, alerts included
    };

    SetupEngineFixture() {
        if (geteuid() != 0) {
            writeFile(tmp() + "/pkexec", "#!/bin/sh\nexec \"$@\"\n");
            chmod((tmp() + "/pkexec").c_str(), 0755);
            environment().set("STOVARI_PKEXEC", tmp() + "/pkexec");
        }
        std::filesystem::create_directories(engineFolder());
        std::filesystem::copy_file(
            std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/SetupEngine", enginePath());
    }

    std::string engineFolder() const { return tmp() + "/engine"; }
    std::string enginePath() const { return engineFolder() + "/SetupEngine"; }
    std::string payload() const { return tmp() + "/payload"; }
    std::string prefix() const { return root() + "/usr/lib/stovari"; }

    // A file of the archive, by its path inside it.
    void addToArchive(const std::string& path, const std::string& content) {
        writeFile(payload() + "/" + path, content);
    }

    // Zips the payload with the actions file as the engine's archive.
    void makeArchive(const platform::Value& actions) {
        addToArchive("InstallerActions.xml", *platform::plist::toXml(actions));
        platform::PrivilegedRunner::Options options;
        options.workingFolder = payload();
        auto zipped = platform::PrivilegedRunner::run(
            {"/usr/bin/zip", "-q", "-r", engineFolder() + "/InstallerArchive.zip", "."}, options);
        ASSERT_TRUE(zipped.succeeded()) << zipped.error;
    }

    // Runs the engine; every alert is answered with the next of `answers` (then "Cancel").
    Run runEngine(std::vector<std::string> arguments = {}, std::vector<int> answers = {}) {
        Run run;
        auto pair = InstallerChannel::makePair();
        EXPECT_TRUE(pair);
        if (!pair) return run;
        std::thread window([&] {
            size_t answered = 0;
            while (auto message = pair->installer->receive()) {
                run.messages.push_back(*message);
                if (InstallMessages::readErrorAlert(*message)) {
                    int answer = answered < answers.size() ? answers[answered++] : 0;
                    pair->installer->send(InstallMessages::answerText(answer));
                }
            }
        });
        if (arguments.empty()) {
            arguments = {"-serverAddress", InstallerChannel::kInheritedAddress, "-serverPort", "0"};
        }
        auto helper = AuthorizationHelper::authorizationHelper();
        EXPECT_TRUE(helper);
        AuthorizationHelper::Outcome outcome;
        {
            platform::FileDescriptor engineEnd = std::move(pair->engine);
            if (helper) {
                outcome = helper->executeTool(enginePath(), arguments, nullptr, engineEnd.get());
            }
        }
        window.join();
        EXPECT_TRUE(outcome.started) << outcome.error;
        run.exitStatus = outcome.exitStatus;
        return run;
    }

    static mode_t modeOf(const std::string& path) {
        struct stat info {};
        lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
};
