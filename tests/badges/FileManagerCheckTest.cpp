// A person's check: the file manager, with the extension installed, shows the badges of a
// backed-up folder. The screenshot stays in the build folder as the test's artefact.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "BadgeFixture.h"
#include "connector/STVAccountInfo.h"
#include "pane/ScriptedAgent.h"
#include "platform/SystemPaths.h"
#include "support/PrivateSessionBus.h"

namespace {

using badgetest::kAccount;
using platform::Value;

// The script's output and exit status.
std::pair<std::string, int> runScript(const std::vector<std::string>& arguments,
                                      const std::string& busAddress) {
    testing_support::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", busAddress);
    std::string command;
    for (const auto& argument : arguments) command += "'" + argument + "' ";
    FILE* out = popen((command + "2>&1").c_str(), "r");
    if (out == nullptr) return {"", -1};
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) output.append(buffer, n);
    const int status = pclose(out);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(FileManagerCheck, TheFileManagerShowsTheBadgesOfABackedUpFolder) {
#ifndef STOVARI_BADGES_MODULE
    GTEST_SKIP() << "the file manager's extension was not built (no libnautilus-extension-dev)";
#else
    const char* source = getenv("STOVARI_SOURCE_DIR");
    const char* build = getenv("STOVARI_BUILD_DIR");
    ASSERT_TRUE(source && build);
    testing_support::TemporaryFolder folder;

    // The volume's content: a selected folder with a backed-up file, a waiting file and a
    // subfolder, and the database that says so (a tmpfs volume keeps it in its hidden folder).
    badgetest::FixtureVolume content(folder / "content", "tmpfs");
    content.createDatabase();
    content.addRule("/Photos", false);
    content.addFolder("/Photos");
    content.addFile("/Photos/backed-up.jpg", true);
    content.addFile("/Photos/waiting.jpg", false);
    content.addFolder("/Photos/Album");

    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    panetesting::ScriptedAgent agent(bus.address(), platform::paths::currentUserName(), 0);
    ASSERT_TRUE(agent.isServing());
    STVAccountInfo info("User", "Demo", "user@stovari.test", std::nullopt, false, false, 100,
                        std::string(kAccount));
    agent.answer("accountInfo", {info.dictionaryRepresentation()});
    agent.answer("connectionStatus", {Value(2)});

    const std::string artefacts = std::string(build) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    const std::string screenshot = artefacts + "/file-manager-badges.png";
    auto [output, status] = runScript(
        {std::string(source) + "/tests/badges/nautilus-screenshot.sh", content.mountPoint(),
         STOVARI_BADGES_MODULE, std::string(source) + "/src/badges/nautilus/emblems", screenshot},
        bus.address());
    if (status == 77) GTEST_SKIP() << output;
    ASSERT_EQ(status, 0) << output;
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_search(output, counts, std::regex(R"(green=(\d+) blue=(\d+) red=(\d+))")))
        << output;
    EXPECT_GT(std::stoi(counts[1]), 0) << "no backed-up badge in " << screenshot << "\n" << output;
    EXPECT_GT(std::stoi(counts[2]), 0) << "no waiting badge in " << screenshot << "\n" << output;
    EXPECT_GT(std::stoi(counts[3]), 0) << "no folder badge in " << screenshot << "\n" << output;
#endif
}

}  // namespace
