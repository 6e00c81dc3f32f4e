// A person's check: the file manager, with the extension installed, shows the badges of a
// backed-up folder. The screenshot stays in the build folder as the test's artefact.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "BadgeFixture.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVAccountInfo.h"
#include "pane/ScriptedAgent.h"
#include "platform/SystemPaths.h"
#include "support/PrivateSessionBus.h"

namespace {

using badgetest::kAccount;
using platform::Value;

// The script's output and exit status; each line is handed to `heard` as it comes.
std::pair<std::string, int> runScript(const std::vector<std::string>& arguments,
                                      const std::string& busAddress,
                                      const std::function<void(const std::string&)>& heard = {}) {
    testing_support::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", busAddress);
    std::string command;
    for (const auto& argument : arguments) command += "'" + argument + "' ";
    FILE* out = popen((command + "2>&1").c_str(), "r");
    if (out == nullptr) return {"", -1};
    std::string output;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, out) != nullptr) {
        output += buffer;
        if (heard) heard(buffer);
    }
    const int status = pclose(out);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The emblems' colours the script counted last.
std::optional<std::array<int, 3>> lastCounts(const std::string& output) {
    std::optional<std::array<int, 3>> found;
    const std::regex pattern(R"(green=(\d+) blue=(\d+) red=(\d+))");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern);
         it != std::sregex_iterator(); ++it)
        found = std::array<int, 3>{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])};
    return found;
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

// Nautilus asks for an item's emblem again only when the item was invalidated. The backup of a
// file ends right after the folder was first shown and the agent says so: the emblem turns
// green although the folder's colours were read a moment before.
TEST(FileManagerCheck, EmblemsTurnGreenWhenTheBackupEndsRightAfterTheFirstLook) {
#ifndef STOVARI_BADGES_MODULE
    GTEST_SKIP() << "the file manager's extension was not built (no libnautilus-extension-dev)";
#else
    const char* source = getenv("STOVARI_SOURCE_DIR");
    const char* build = getenv("STOVARI_BUILD_DIR");
    ASSERT_TRUE(source && build);
    testing_support::TemporaryFolder folder;

    badgetest::FixtureVolume content(folder / "content", "tmpfs");
    content.createDatabase();
    content.addRule("/Photos", false);
    content.addFolder("/Photos");
    content.addFile("/Photos/earlier.jpg", true);
    content.addFile("/Photos/just-now.jpg", false);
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
    const std::string screenshot = artefacts + "/file-manager-badges-after-backup.png";
    bool posted = false;
    auto [output, status] = runScript(
        {std::string(source) + "/tests/badges/nautilus-screenshot.sh", content.mountPoint(),
         STOVARI_BADGES_MODULE, std::string(source) + "/src/badges/nautilus/emblems", screenshot,
         "/Photos/just-now.jpg"},
        bus.address(), [&](const std::string& line) {
            const std::string mark = "backed-up ";
            if (line.rfind(mark, 0) != 0) return;
            // The agent's batch of the paths whose state changed.
            std::string path = line.substr(mark.size());
            while (!path.empty() && path.back() == '\n') path.pop_back();
            posted = agent.post(kIDaemonConnectionSTVEventNotification,
                                Value::dictionary({{kIDaemonConnectionSTVEventNotificationPathsKey,
                                                    Value(Value::Array{Value(path)})}}));
        });
    if (status == 77) GTEST_SKIP() << output;
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(posted) << "the first look never showed every colour\n" << output;
    auto counts = lastCounts(output);
    ASSERT_TRUE(counts) << output;
    EXPECT_GT((*counts)[0], 0) << screenshot << "\n" << output;
    EXPECT_EQ((*counts)[1], 0) << "a badge stayed blue in " << screenshot << "\n" << output;
    EXPECT_GT((*counts)[2], 0) << screenshot << "\n" << output;
#endif
}

}  // namespace
