// A person's check: the file manager, with the extension installed, shows the badges of a
// backed-up folder. The screenshot stays in the build folder as the test's artefact.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <tuple>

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

#ifdef STOVARI_BADGES_MODULE
// The script's run with a change after the first look: the agent's news of the items the script
// names is posted for them. The counts of the last look, and whether the news went out.
struct ChangeSeen {
    std::string output;
    int status = -1;
    bool posted = false;
    std::optional<std::array<int, 3>> counts;
};
ChangeSeen seeChange(SelectedFolderScene& scene, const std::string& artefactName,
                     const std::string& change, const std::string& item) {
    const std::string source = getenv("STOVARI_SOURCE_DIR");
    const std::string screenshot =
        SelectedFolderScene::artefact(getenv("STOVARI_BUILD_DIR"), artefactName);
    ChangeSeen seen;
    Value::Array paths;
    std::tie(seen.output, seen.status) = runScript(
        {source + "/tests/badges/nautilus-screenshot.sh", scene.content.mountPoint(),
         STOVARI_BADGES_MODULE, source + "/src/badges/nautilus/emblems", screenshot, change, item},
        scene.bus.address(), [&](std::string line) {
            while (!line.empty() && line.back() == '\n') line.pop_back();
            const std::string mark = "changed ";
            if (line.rfind(mark, 0) == 0) paths.push_back(Value(line.substr(mark.size())));
            // The agent's batch of the paths whose state changed.
            if (line == "news")
                seen.posted = scene.agent->post(
                    kIDaemonConnectionSTVEventNotification,
                    Value::dictionary(
                        {{kIDaemonConnectionSTVEventNotificationPathsKey, Value(paths)}}));
        });
    seen.counts = lastCounts(seen.output);
    return seen;
}
#endif

// Nautilus asks for an item's emblem again only when the item was invalidated: each change
// comes right after the first look, while the folder's colours are fresh, and the agent tells
// of it. The last screenshot of each stays as the artefact named.
TEST(FileManagerCheck, EmblemsFollowABackupARenameAndAnExclusion) {
#ifndef STOVARI_BADGES_MODULE
    GTEST_SKIP() << "the file manager's extension was not built (no libnautilus-extension-dev)";
#else
    ASSERT_TRUE(getenv("STOVARI_SOURCE_DIR") && getenv("STOVARI_BUILD_DIR"));
    struct Case {
        const char* change;
        const char* item;
        const char* artefact;
        std::array<bool, 3> shown;  // green, blue, red at the end
    };
    const Case cases[] = {
        // The waiting file's backup ends: its blue badge turns green.
        {"backed-up",
         "/Photos/waiting.jpg",
         "file-manager-badges-after-backup.png",
         {true, false, true}},
        // The backed-up file renamed in the window keeps its green badge under its new name.
        {"renamed",
         "/Photos/backed-up.jpg",
         "file-manager-badges-after-rename.png",
         {true, true, true}},
        // The folder shown is excluded: none of its items keeps a badge.
        {"excluded", "/Photos", "file-manager-badges-after-exclusion.png", {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        SelectedFolderScene scene("backed-up.jpg", "waiting.jpg");
        ASSERT_TRUE(scene.ready());
        auto seen = seeChange(scene, c.artefact, c.change, c.item);
        if (seen.status == 77) GTEST_SKIP() << seen.output;
        EXPECT_EQ(seen.status, 0) << seen.output;
        // For whoever looks: how long the emblems took after the news.
        std::smatch settled;
        if (std::regex_search(seen.output, settled, std::regex("settled in [0-9.]+ s")))
            std::cout << c.change << ": " << settled[0] << "\n";
        ASSERT_TRUE(seen.posted) << "the first look never showed every colour\n" << seen.output;
        ASSERT_TRUE(seen.counts) << seen.output;
        for (int colour = 0; colour < 3; ++colour)
            EXPECT_EQ((*seen.counts)[colour] > 0, c.shown[colour])
                << "colour " << colour << " in " << c.artefact << "\n"
                << seen.output;
    }
#endif
}

}  // namespace
