// A person's check: the file manager, with the extension installed, shows the badges of a
// backed-up folder. The screenshot stays in the build folder as the test's artefact.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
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

#ifdef STOVARI_BADGES_MODULE
// What the file manager is shown: a tmpfs volume with a selected folder holding a backed-up
// file, a waiting file and a subfolder, its database saying so, and a stand-in agent on a bus of
// its own that is logged in.
struct SelectedFolderScene {
    SelectedFolderScene(const std::string& backedUp, const std::string& waiting)
        : content(folder / "content", "tmpfs") {
        content.createDatabase();
        content.addRule("/Photos", false);
        content.addFolder("/Photos");
        content.addFile("/Photos/" + backedUp, true);
        content.addFile("/Photos/" + waiting, false);
        content.addFolder("/Photos/Album");
        if (bus.address().empty()) return;
        agent = std::make_unique<panetesting::ScriptedAgent>(bus.address(),
                                                             platform::paths::currentUserName(), 0);
        STVAccountInfo info("User", "Demo", "user@stovari.test", std::nullopt, false, false, 100,
                            std::string(kAccount));
        agent->answer("accountInfo", {info.dictionaryRepresentation()});
        agent->answer("connectionStatus", {Value(2)});
    }
    bool ready() const { return agent && agent->isServing(); }
    // The screenshot's path in the build folder's artefacts.
    static std::string artefact(const std::string& build, const std::string& name) {
        const std::string artefacts = build + "/test-artefacts";
        std::filesystem::create_directories(artefacts);
        return artefacts + "/" + name;
    }

    testing_support::TemporaryFolder folder;
    badgetest::FixtureVolume content;
    testsupport::PrivateSessionBus bus;
    std::unique_ptr<panetesting::ScriptedAgent> agent;
};
#endif

TEST(FileManagerCheck, TheFileManagerShowsTheBadgesOfABackedUpFolder) {
#ifndef STOVARI_BADGES_MODULE
    GTEST_SKIP() << "the file manager's extension was not built (no libnautilus-extension-dev)";
#else
    const char* source = getenv("STOVARI_SOURCE_DIR");
    const char* build = getenv("STOVARI_BUILD_DIR");
    ASSERT_TRUE(source && build);
    SelectedFolderScene scene("backed-up.jpg", "waiting.jpg");
    ASSERT_TRUE(scene.ready());
    const std::string screenshot = SelectedFolderScene::artefact(build, "file-manager-badges.png");
    auto [output, status] = runScript(
        {std::string(source) + "/tests/badges/nautilus-screenshot.sh", scene.content.mountPoint(),
         STOVARI_BADGES_MODULE, std::string(source) + "/src/badges/nautilus/emblems", screenshot},
        scene.bus.address());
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
    SelectedFolderScene scene("earlier.jpg", "just-now.jpg");
    ASSERT_TRUE(scene.ready());
    const std::string screenshot =
        SelectedFolderScene::artefact(build, "file-manager-badges-after-backup.png");
    bool posted = false;
    auto [output, status] = runScript(
        {std::string(source) + "/tests/badges/nautilus-screenshot.sh", scene.content.mountPoint(),
         STOVARI_BADGES_MODULE, std::string(source) + "/src/badges/nautilus/emblems", screenshot,
         "/Photos/just-now.jpg"},
        scene.bus.address(), [&](const std::string& line) {
            const std::string mark = "backed-up ";
            if (line.rfind(mark, 0) != 0) return;
            // The agent's batch of the paths whose state changed.
            std::string path = line.substr(mark.size());
            while (!path.empty() && path.back() == '\n') path.pop_back();
            posted = scene.agent->post(
                kIDaemonConnectionSTVEventNotification,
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
