// The files an installation lays out for the system's managers (units, the desktop entry, the
// polkit action) name programs by absolute path: each must be a program of that installation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "TestEnvironment.h"

namespace {

// The absolute program paths a file names after `ExecStart=`, `Exec=` or polkit's exec.path.
std::vector<std::string> programsNamedIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::regex named(
        R"((?:ExecStart=(?:/usr/bin/dbus-run-session -- )?|Exec=|exec\.path">)(/[^\s<]+))");
    std::vector<std::string> programs;
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
        programs.push_back((*it)[1]);
    return programs;
}

TEST(InstalledFiles, EveryProgramAnInstalledFileNamesIsAProgramOfThatInstallation) {
    testing_support::TemporaryFolder root;
    testing_support::installInto(root.path());
    const std::vector<std::string> files = {
        "usr/lib/systemd/system/stovari-daemon.service",
        "usr/lib/systemd/system/stovari-agent@.service",
        "usr/lib/systemd/user/com.stovari.agent.service",
        "usr/lib/systemd/user/com.stovari.menu.service",
        "usr/lib/systemd/user/com.stovari.sDrive.service",
        "usr/share/applications/stovari-menu.desktop",
        "usr/share/polkit-1/actions/com.stovari.setupengine.policy",
    };
    for (const auto& file : files) {
        const auto installed = std::filesystem::path(root.path()) / file;
        ASSERT_TRUE(std::filesystem::exists(installed)) << file;
        const auto programs = programsNamedIn(installed);
        EXPECT_FALSE(programs.empty()) << file << " names no program";
        for (const auto& program : programs) {
            const auto inRoot = root.path() + program;
            EXPECT_EQ(access(inRoot.c_str(), X_OK), 0) << file << " names " << program;
        }
    }
}

// Tests take loop devices for disks (STOVARI_LOOP_DEVICES_ARE_DISKS=1); an installation never
// does: no installed file sets the switch, and the units the system's manager starts (the root
// daemon, and the agents it starts) clear it, even where the manager's own environment holds it.
TEST(InstalledFiles, NoInstalledProgramTakesLoopDevicesForDisks) {
    testing_support::TemporaryFolder root;
    testing_support::installInto(root.path());
    const auto textOf = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        EXPECT_EQ(textOf(entry.path()).find("STOVARI_LOOP_DEVICES_ARE_DISKS=1"), std::string::npos)
            << entry.path();
    }
    for (const char* unit : {"usr/lib/systemd/system/stovari-daemon.service",
                             "usr/lib/systemd/system/stovari-agent@.service"}) {
        EXPECT_NE(textOf(std::filesystem::path(root.path()) / unit)
                      .find("\nUnsetEnvironment=STOVARI_LOOP_DEVICES_ARE_DISKS\n"),
                  std::string::npos)
            << unit;
    }
}

}  // namespace
