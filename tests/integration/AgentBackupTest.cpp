// The installed agent backing up a real volume (a memory file system mounted in the user's home)
// to the local test service over TLS, steered over the bus as the settings window steers it.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentBusFixture.h"
#include "DeviceFixture.h"
#include "agent/backup/STVRsyncUpdateTransaction.h"
#include "agent/client/Base64.h"
#include "agent/watch/STVFileWatcher.h"
#include "agent/workers/BoundedRead.h"
#include "agent/workers/VolumeCalls.h"
#include "badges/IItemView.h"
#include "badges/SVAgentConnector.h"
#include "badges/SVDBPool.h"
#include "badges/SVFinderTools.h"
#include "badges/SVIconProvider.h"
#include "common/STVUserDefaults.h"
#include "common/UTCLogger.h"
#include "connector/STVFolderTree.h"
#include "platform/FileDescriptor.h"
#include "platform/FileFacts.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "platform/XML.h"
#include "support/RandomContent.h"
#include "support/ScratchDisk.h"
#include "support/VolumeMonitorNotice.h"

using agent_testing::AgentBusTest;
using platform::Value;
using testing_support::captureOutput;
using testsupport::runMainLoopUntil;

namespace {

// The size of the file the large edit rewrites: 32 MiB, or STOVARI_LARGE_EDIT_MIB.
std::size_t largeEditMegabytes() {
    const char* text = std::getenv("STOVARI_LARGE_EDIT_MIB");
    return text && *text ? std::stoul(text) : 32;
}

class AgentBackupTest : public AgentBusTest {
  protected:
    // Room for the large edit's file twice over.
    AgentBackupTest()
        : AgentBusTest(static_cast<int>(std::max<std::size_t>(96, 2 * largeEditMegabytes() + 32))) {
    }
    void TearDown() override {
        // What the agent did, for a failure seen only on another machine.
        if (HasFailure()) {
            const std::string log = agentLog();
            std::cerr << "The agent's log ends:\n"
                      << log.substr(log.size() > 12000 ? log.size() - 12000 : 0) << "\n";
        }
    }

    // Logs in to an account of its own, enables the volume with these folders selected (paths
    // in the volume) and returns the device's id at the service.
    std::string backUp(const std::vector<std::string>& folders) {
        return backUp(selection(folders));
    }
    // The same with this folder tree selected.
    std::string backUp(const STVFolderTree::Node& tree) {
        logInToAccountOfItsOwn(accountId_);
        auto entry = volumeEntry();
        if (!entry) return "";
        const std::string localId = *entry->device()->localID();
        EXPECT_TRUE(apply(localId, tree, true));
        entry = volumeEntry([](const STVDeviceWithBackupInfo& e) {
            return e.backupEnabled() && e.device()->localID().value_or("").rfind("device-", 0) == 0;
        });
        return entry ? *entry->device()->localID() : "";
    }
    // Selects these folders (paths in the volume) of the device, as the settings window does.
    bool select(const std::string& deviceId, const std::vector<std::string>& folders) {
        return apply(deviceId, selection(folders));
    }
    // The volume's tree with these folders (paths in the volume) selected.
    STVFolderTree::Node selection(const std::vector<std::string>& folders) const {
        std::vector<STVFolderTree::Node> selected;
        for (const auto& folder : folders) selected.push_back(node(at(folder), 0, true));
        return node(volume.path(), 2, false, selected);
    }
    // Selects the folder with a folder inside it excluded.
    bool selectExcluding(const std::string& deviceId, const std::string& folder,
                         const std::string& excludedFolder) {
        auto excluded = node(at(excludedFolder), 0, false);
        excluded->setExcluded(true);
        return apply(deviceId,
                     node(volume.path(), 2, false, {node(at(folder), 0, true, {excluded})}));
    }
    bool apply(const std::string& deviceId, const STVFolderTree::Node& tree, bool enable = false) {
        return call("enableBackupForDevicesWithIDs",
                    {enable ? Value::array({deviceId}) : Value::array({}), Value::array({}),
                     Value(Value::Dictionary{{deviceId, tree->dictionaryRepresentation()}})})
            .ok();
    }
    static STVFolderTree::Node node(const std::string& path, int32_t type, bool selected,
                                    const std::vector<STVFolderTree::Node>& children = {}) {
        auto result = std::make_shared<STVFolderTree>();
        result->setFolderPath(path);
        result->setType(type);
        result->setSelected(selected);
        result->setSelectedFolders(children);
        return result;
    }
    std::string at(const std::string& path) const { return volume.path() + path; }
    // A setting in seconds in the agent's preferences, for agents started afterwards.
    static bool setSeconds(const char* key, int64_t seconds) {
        auto& preferences = STVUserDefaults::standardUserDefaults();
        preferences.setObject(Value(seconds), key);
        return preferences.synchronize();
    }
    std::string database() const { return device_testing::databaseOn(volume.path(), accountId_); }
    std::string sql(const std::string& statement) const {
        return captureOutput(
            {"sqlite3", "-batch", "-cmd", ".timeout 10000", database(), statement});
    }

    // Unmounts the volume as the desktop's Eject does: announced, then tried again while the
    // volume is busy (the agent takes back a volume that stays mounted 10 s; a new notice then).
    bool eject() {
        for (int notice = 0; notice < 3; ++notice) {
            if (!testsupport::announcePreUnmount(testsupport::mountRootURI(volume.path())))
                return false;
            for (int attempt = 0; attempt < 80; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (unmountVolume()) return true;
            }
        }
        return false;
    }
    // A disk made for the test in the place of the memory volume, mounted as a desktop mounts a
    // stick (on exfat others may not change it, or the agent keeps no database there).
    void makeDisk(testsupport::ScratchDisk::FileSystem fileSystem, int megabytes = 512) {
        disk.emplace(fileSystem, volume.path(), megabytes);
        if (fileSystem == testsupport::ScratchDisk::FileSystem::exfat)
            disk->setOptions("umask=022");
    }
    // Unmounted (the disk, where there is one) as unmount() and mounted again as mountAgain().
    bool unmountVolume(int flags = 0) {
        return disk ? disk->unmount(flags) : volume.unmount(flags);
    }
    bool mountVolumeAgain() { return disk ? disk->mountAgain() : volume.mountAgain(); }
    bool canEject() const {
        return (disk || volume.canMountAgain()) && access("/usr/bin/gdbus", X_OK) == 0;
    }
    // The agent without the superuser's power over permissions, as a user's agent is.
    static void withoutPowerOverPermissions() {
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }

    // The service's copy of a file, or nothing.
    std::optional<std::string> stored(const std::string& deviceId, const std::string& path) {
        auto answer = service.command({{"command", "file"},
                                       {"clientId", clientIdAtService()},
                                       {"deviceId", deviceId},
                                       {"path", path}});
        if (!answer.value("exists", false) || answer.value("folder", false)) return std::nullopt;
        auto data = Base64::dataWithBase64EncodedString(answer.value("data", ""));
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
    }
    static std::string contentsOf(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Until the service holds each file (paths in the volume) as it is on the volume.
    // Large files are paced by the bandwidth limiter: a chunk a second at first.
    bool serviceFollows(const std::string& deviceId, const std::vector<std::string>& present,
                        const std::vector<std::string>& absent = {},
                        std::chrono::seconds hangLimit = std::chrono::seconds(120)) {
        return serviceFollowsVolumeAt(volume.path(), deviceId, present, absent, hangLimit);
    }
    // The same for the volume mounted at `mountPoint`.
    bool serviceFollowsVolumeAt(const std::string& mountPoint, const std::string& deviceId,
                                const std::vector<std::string>& present,
                                const std::vector<std::string>& absent = {},
                                std::chrono::seconds hangLimit = std::chrono::seconds(120)) {
        return runMainLoopUntil(
            [&] {
                // The sizes first: a copy is fetched only once it can be the same.
                auto files =
                    device_testing::serviceDevices(service, clientIdAtService())[deviceId]["files"];
                for (const auto& path : present)
                    if (!files.contains(path) || files[path].value("size", size_t(0)) !=
                                                     std::filesystem::file_size(mountPoint + path))
                        return false;
                for (const auto& path : absent)
                    if (files.contains(path)) return false;
                for (const auto& path : present)
                    if (stored(deviceId, path) != contentsOf(mountPoint + path)) return false;
                return true;
            },
            hangLimit);
    }
    static void write(const std::string& file, const std::string& contents) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    }
    // Each pair of files (paths in the volume) of one size and date, with other bytes: only the
    // move or exchange that brings one in the other's place tells them apart.
    bool writeAlike(const std::vector<std::pair<std::string, std::string>>& pairs) {
        for (std::size_t n = 0; n < pairs.size(); ++n) {
            const auto& [one, other] = pairs[n];
            write(at(one), "first " + std::to_string(n) + "\n");
            write(at(other), "other " + std::to_string(n) + "\n");
            struct stat facts {};
            if (lstat(at(one).c_str(), &facts) != 0) return false;
            const struct timespec dates[] = {facts.st_atim, facts.st_mtim};
            if (utimensat(AT_FDCWD, at(other).c_str(), dates, 0) != 0) return false;
        }
        return true;
    }

    // How many requests of the operation the service answered with the injected action.
    size_t injected(const std::string& operation, const std::string& action) {
        size_t count = 0;
        for (const auto& entry : service.requests())
            if (entry.value("operation", "") == operation && entry.value("injected", "") == action)
                ++count;
        return count;
    }
    // The requests of these operations the service received since the one numbered `since`.
    std::vector<nlohmann::json> requestsSince(size_t since,
                                              const std::set<std::string>& operations) {
        std::vector<nlohmann::json> found;
        auto requests = service.requests();
        for (size_t i = since; i < requests.size(); ++i)
            if (operations.count(requests[i].value("operation", ""))) found.push_back(requests[i]);
        return found;
    }
    static size_t bodyBytes(const std::vector<nlohmann::json>& requests) {
        size_t bytes = 0;
        for (const auto& request : requests) bytes += request.value("bodyBytes", size_t(0));
        return bytes;
    }
    static std::string agentLog() {
        auto path = getStovariLogPath(std::chrono::system_clock::now());
        return path ? contentsOf(*path) : "";
    }
    bool logSays(const std::string& text) {
        return runMainLoopUntil([&] { return agentLog().find(text) != std::string::npos; });
    }
    // Until the service holds this file, made now: what the agent found at its start (or a
    // mount) is then behind it, and later changes are seen by watching only.
    bool settled(const std::string& id, const std::string& marker) {
        write(at(marker), "the agent is watching\n");
        return serviceFollows(id, {marker});
    }

    const std::string accountId_ = "account-backup";
    // A disk with a real file system in the place of the memory volume, where a test made one
    // (at the volume's path).
    std::optional<testsupport::ScratchDisk> disk;
};

}  // namespace

TEST_F(AgentBackupTest, WrittenRenamedAndDeletedFilesReachTheService) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Photos/2026"));
    std::filesystem::create_directories(at("/Other"));
    write(at("/Photos/a.txt"), "first file\n");
    write(at("/Photos/2026/b.bin"), testsupport::randomText(300 * 1024, 7));
    write(at("/Other/not selected.txt"), "stays home\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Photos"});
    ASSERT_FALSE(id.empty());

    ASSERT_TRUE(serviceFollows(id, {"/Photos/a.txt", "/Photos/2026/b.bin"}));
    EXPECT_FALSE(stored(id, "/Other/not selected.txt"));
    EXPECT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    const std::string md5 = captureOutput({"md5sum", at("/Photos/2026/b.bin")}).substr(0, 32);
    EXPECT_EQ(sql("SELECT md5 FROM file WHERE name_long = 'b.bin'"), md5);

    // The file manager's badges read the same database: the backed-up files are green, the
    // selected folders red, what is not selected carries none.
    SVIconProvider badges(std::make_shared<platform::ManualScheduler>(),
                          std::make_shared<SVFinderTools>([](std::function<void()>) {}));
    badges.pool().setAccountId(accountId_);
    badges.setTurnedOn(true);
    const auto badge = [&](const std::string& path) {
        badges.colorFor(at(path));
        badges.waitUntilQuiet();
        return badges.colorFor(at(path)).value_or("none");
    };
    EXPECT_EQ(badge("/Photos/a.txt"), "green");
    EXPECT_EQ(badge("/Photos/2026/b.bin"), "green");
    EXPECT_EQ(badge("/Photos/2026"), "red");
    EXPECT_EQ(badge("/Other/not selected.txt"), "none");

    // Written while the agent runs, then renamed, then deleted.
    write(at("/Photos/new.txt"), "written later\n");
    ASSERT_TRUE(serviceFollows(id, {"/Photos/new.txt"}));
    std::filesystem::rename(at("/Photos/new.txt"), at("/Photos/renamed.txt"));
    ASSERT_TRUE(serviceFollows(id, {"/Photos/renamed.txt"}, {"/Photos/new.txt"}));
    std::filesystem::remove(at("/Photos/a.txt"));
    ASSERT_TRUE(serviceFollows(id, {}, {"/Photos/a.txt"}));
    EXPECT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    EXPECT_EQ(stop(*agent), 0);
}

namespace {

// An item the file manager shows: asked to draw again, it asks for its badge at once, as
// Nautilus does (it asks at no other time). A redraw that comes after the badges went does
// nothing.
class ShownItem : public IItemView, public std::enable_shared_from_this<ShownItem> {
  public:
    ShownItem(std::weak_ptr<SVIconProvider> badges, std::string path)
        : badges_(std::move(badges)), path_(std::move(path)) {}
    void setNeedsDisplay() override { ask(); }
    void ask() {
        if (auto badges = badges_.lock())
            badge_ = badges->imageForItem(path_, shared_from_this()).value_or("none");
    }
    const std::string& badge() const { return badge_; }

  private:
    std::weak_ptr<SVIconProvider> badges_;
    std::string path_;
    std::string badge_ = "not asked";
};

}  // namespace

// The file manager's badges beside the agent at work, linked to it as in the file manager: a
// file renamed while its folder is shown gets its badge back, the files of a folder excluded
// lose theirs. The file manager asks once when it shows an item, and again only when told to.
TEST_F(AgentBackupTest, TheBadgesFollowARenameAndAnExclusion) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Photos/Album"));
    write(at("/Photos/a.jpg"), "a\n");
    write(at("/Photos/Album/b.jpg"), "b\n");
    write(at("/Photos/Album/c.jpg"), "c\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Photos"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(
        serviceFollows(id, {"/Photos/a.jpg", "/Photos/Album/b.jpg", "/Photos/Album/c.jpg"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    // The file manager's main thread is this one.
    auto badges = std::make_shared<SVIconProvider>(
        platform::Scheduler::main(),
        std::make_shared<SVFinderTools>([](std::function<void()> work) {
            platform::RunLoop::main().perform(std::move(work));
        }));
    auto link = SVAgentConnector::start(*badges, {.busAddress = bus.address()});
    ASSERT_TRUE(link);
    ASSERT_TRUE(runMainLoopUntil([&] { return link->isConnected() && badges->turnedOn(); }));
    std::vector<std::shared_ptr<ShownItem>> shown;
    const auto show = [&](const std::string& path) {
        shown.push_back(std::make_shared<ShownItem>(badges, at(path)));
        shown.back()->ask();
        return shown.back();
    };
    // Within a generous bound; how long it took is printed.
    const auto shows = [](const std::shared_ptr<ShownItem>& item, const std::string& badge) {
        const auto start = std::chrono::steady_clock::now();
        const bool seen =
            runMainLoopUntil([&] { return item->badge() == badge; }, std::chrono::seconds(30));
        std::cout << badge << " after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s\n";
        return seen;
    };
    const std::string green = "emblem-stovari-green";
    auto a = show("/Photos/a.jpg");
    auto b = show("/Photos/Album/b.jpg");
    auto c = show("/Photos/Album/c.jpg");
    ASSERT_TRUE(shows(a, green) && shows(b, green) && shows(c, green));
    // A while later (the folder's colours are stale, and no read of it is due any more).
    runMainLoopUntil([] { return false; }, std::chrono::seconds(6));

    // Renamed in the file manager, which asks for the new name before the agent has seen it.
    agent->signal(SIGSTOP);
    std::filesystem::rename(at("/Photos/a.jpg"), at("/Photos/renamed.jpg"));
    auto renamed = show("/Photos/renamed.jpg");
    badges->waitUntilQuiet();
    agent->signal(SIGCONT);
    EXPECT_TRUE(shows(renamed, green)) << renamed->badge();

    // The folder excluded in the settings window: the agent lets go of its files.
    ASSERT_TRUE(selectExcluding(id, "/Photos", "/Photos/Album"));
    EXPECT_TRUE(shows(b, "none")) << b->badge();
    EXPECT_TRUE(shows(c, "none")) << c->badge();
    EXPECT_EQ(renamed->badge(), green);
    link.reset();
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentBackupTest, WhileTheServiceCannotBeReachedNoRetryIsCountedAndTheUploadFollowsLater) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}));

    // Every connection to the service breaks from now on.
    service.inject({{"operation", "*"}, {"action", "drop"}, {"times", -1}});
    write(at("/Docs/letter.txt"), "final version\n");
    const auto uploadsDropped = [&] {
        return injected("writeFile", "drop") + injected("readRsyncHash", "drop") +
               injected("createTransaction", "drop");
    };
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(*) FROM eventjournal WHERE event_type = 'Changed'") != "0";
    }));
    const size_t before = uploadsDropped();
    ASSERT_TRUE(runMainLoopUntil([&] { return uploadsDropped() >= before + 2; }));
    EXPECT_EQ(sql("SELECT count(*) FROM eventjournal WHERE retry_count > 0"), "0");
    // An outage is routine: one WARN line, the retries at INFO, no ERROR line.
    const std::string log = agentLog();
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] Connection could not be established."), std::string::npos);
    EXPECT_NE(log.find("[INFO] Connection could not be established."), std::string::npos);

    service.command({{"command", "clearInjections"}});
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}));
    EXPECT_EQ(stop(*agent), 0);
}

// A service behind a load balancer in maintenance answers every request with an error page
// (HTTP 503) for more than a minute, with or without a Retry-After. The files written meanwhile
// were once tried every few seconds, dropped after six tries, and sent only at the next start.
// An unavailable service is a service out of reach: no try is counted, the attempts are spaced
// (and no sooner than the service asked), and what waits goes within a minute of the end.
TEST_F(AgentBackupTest, WhileTheServiceIsUnavailableNoFileIsDroppedAndAllGoWithinAMinuteOfItsEnd) {
    makeDisk(testsupport::ScratchDisk::FileSystem::ext4);
    if (auto missing = disk->missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(disk->mount()) << disk->why();
    std::filesystem::create_directories(at("/.stovari"));
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}));

    struct Spell {
        const char* name;
        std::string retryAfter;
        std::size_t mostRequests;  // at the service while it is unavailable
    } spells[] = {{"without Retry-After", "", 20}, {"with Retry-After: 25", "25", 8}};
    const auto spellLength = std::chrono::seconds(75);
    for (std::size_t n = 0; n < std::size(spells); ++n) {
        const Spell& spell = spells[n];
        SCOPED_TRACE(spell.name);
        const std::size_t before = service.requests().size();
        service.inject({{"operation", "*"},
                        {"action", "status"},
                        {"status", 503},
                        {"retryAfter", spell.retryAfter},
                        {"times", -1}});
        const std::string folder = "/Docs/spell" + std::to_string(n);
        std::filesystem::create_directories(at(folder));
        std::vector<std::string> files = {"/Docs/letter.txt"};
        write(at("/Docs/letter.txt"), "version " + std::to_string(n) + "\n");
        for (int i = 0; i < 30; ++i) {
            files.push_back(folder + "/file" + std::to_string(i) + ".txt");
            write(at(files.back()),
                  testsupport::randomText(100 + 50 * i, static_cast<unsigned>(17 * n + i)));
        }
        runMainLoopUntil([] { return false; }, spellLength);
        const auto during = service.requests();
        std::map<std::string, std::size_t> refused;
        for (std::size_t i = before; i < during.size(); ++i)
            if (during[i].value("injected", "") == "status")
                ++refused[during[i].value("operation", "")];
        std::size_t total = 0;
        for (const auto& [operation, count] : refused) {
            std::cout << spell.name << ": " << count << " × " << operation << std::endl;
            total += count;
        }
        EXPECT_GT(total, 0u);
        EXPECT_LE(total, spell.mostRequests);
        EXPECT_EQ(sql("SELECT count(*) FROM eventjournal WHERE retry_count > 0"), "0");

        service.command({{"command", "clearInjections"}});
        const auto ended = std::chrono::steady_clock::now();
        // Within a minute of the end, the uploads themselves included.
        EXPECT_TRUE(serviceFollows(id, files, {}, std::chrono::seconds(60)));
        std::cout << spell.name << ": every file at the service "
                  << std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - ended)
                         .count()
                  << " s after the end" << std::endl;
    }
    const std::string log = agentLog();
    EXPECT_EQ(log.find("Max retry count exceeded"), std::string::npos);
    EXPECT_NE(log.find("[WARN] The service is unavailable (HTTP status 503)."), std::string::npos);
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentBackupTest, AFileThatFailsSixTimesIsDroppedWithAnError) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());

    service.inject({{"operation", "createTransaction"},
                    {"action", "fault"},
                    {"description", "refused for the test"},
                    {"times", 6}});
    write(at("/Docs/big.bin"), testsupport::randomText(64 * 1024, 3));
    // Each try rests 5 s after the one before.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return agentLog().find("Max retry count exceeded for file '/Docs/big.bin'") !=
                   std::string::npos;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(injected("createTransaction", "fault"), 6u);
    EXPECT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }))
        << sql("SELECT * FROM eventjournal");
    EXPECT_FALSE(stored(id, "/Docs/big.bin"));
    EXPECT_EQ(stop(*agent), 0);
}

// A service that answers a chunk with an endless processing time (10^12 ms) once held that
// upload and every file behind it, without a word. The wait is bounded and logged; a transaction
// without progress for the stall limit (4 s here, 15 minutes by default) is given up for now, the
// files behind it go, and it is sent once the service paces as it should.
TEST_F(AgentBackupTest, AnUploadTheServiceHoldsEndlesslyLetsTheFilesBehindItGo) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    ASSERT_TRUE(setSeconds(STVRsyncUpdateTransaction::kStallLimitKey, 4));
    std::filesystem::create_directories(at("/Docs"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());

    service.command({{"command", "setProcessingTime"}, {"ms", 1000000000000}});
    write(at("/Docs/big.bin"), testsupport::randomText(1 << 20, 61));
    ASSERT_TRUE(runMainLoopUntil([&] { return !requestsSince(0, {"writeTransaction"}).empty(); }));
    write(at("/Docs/small.txt"), "behind the big one\n");
    EXPECT_TRUE(serviceFollows(id, {"/Docs/small.txt"}, {}, std::chrono::seconds(60)));
    const std::string log = agentLog();
    EXPECT_NE(log.find("[WARN] The service asked to wait 1000000000000 ms before the next chunk "
                       "of /Docs/big.bin"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("of /Docs/big.bin made no progress for 4 s"), std::string::npos) << log;

    service.command({{"command", "setProcessingTime"}});
    EXPECT_TRUE(serviceFollows(id, {"/Docs/big.bin", "/Docs/small.txt"}));
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentBackupTest, ADamagedDatabaseIsRestoredAndRescannedAndAnEditTravelsAsADelta) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs/Sub"));
    const std::string original = testsupport::randomText(512 * 1024, 11);
    write(at("/Docs/Sub/report.bin"), original);
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/Sub/report.bin"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    // The same selection again: the database is backed up once it is applied.
    auto tree = node(volume.path(), 2, false, {node(at("/Docs"), 0, true)});
    ASSERT_TRUE(call("enableBackupForDevicesWithIDs",
                     {Value::array({}), Value::array({}),
                      Value(Value::Dictionary{{id, tree->dictionaryRepresentation()}})})
                    .ok());
    const std::string backup = database() + ".backup";
    ASSERT_TRUE(runMainLoopUntil([&] {
        return std::filesystem::exists(backup) &&
               captureOutput({"sqlite3", "-batch", backup,
                              "SELECT count(*) FROM file WHERE name_long = 'report.bin' AND "
                              "synchronized IS NOT NULL"}) == "1";
    }));

    // Every page but the first is overwritten while the agent runs, and the file's change
    // counter moves on, so that the agent's connections read the pages again.
    const size_t before = service.requests().size();
    {
        const auto size = std::filesystem::file_size(database());
        std::fstream file(database(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        const std::string garbage(size - 4096, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        file.seekp(24);
        file.write("\x7f\x7f\x7f\x7f", 4);
    }
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("PRAGMA quick_check") == "ok" &&
               sql("SELECT count(*) FROM file WHERE is_folder = 1 AND scanned IS NULL AND "
                   "name_long IS NOT NULL") == "0" &&
               sql("SELECT count(*) FROM eventjournal") == "0";
    }));
    EXPECT_NE(agentLog().find("was restored from its back-up copy"), std::string::npos);
    // Every folder was scanned again, and the unchanged file was not sent again.
    EXPECT_TRUE(
        requestsSince(before, {"writeFile", "createTransaction", "writeTransaction"}).empty());

    // An edit in the middle travels as a delta, not as the whole file.
    const size_t beforeEdit = service.requests().size();
    std::string edited = original;
    edited.replace(200 * 1024, 16, "sixteen changed!");
    write(at("/Docs/Sub/report.bin"), edited);
    ASSERT_TRUE(serviceFollows(id, {"/Docs/Sub/report.bin"}));
    EXPECT_FALSE(requestsSince(beforeEdit, {"readRsyncHash"}).empty());
    EXPECT_LT(bodyBytes(requestsSince(beforeEdit, {"writeTransaction"})), original.size() / 4);
    EXPECT_EQ(stop(*agent), 0);
}

// Killed as soon as the volume counts as backed up, before its workers have applied the
// selection: the selection is in the database already, and the next start applies it.
TEST_F(AgentBackupTest, ASelectionSurvivesTheAgentKilledRightAfterTheVolumeWasEnabled) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "kept\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    agent->signal(SIGKILL);
    agent->waitForExit();
    EXPECT_EQ(sql("SELECT root_folder FROM fscr WHERE exclude = 0"), "/Docs");

    agent = startAndConnect();
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}, {}, std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentBackupTest, AnUploadCutShortByAKilledAgentResumesWhereItStopped) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Video"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Video"});
    ASSERT_FALSE(id.empty());

    // Killed with part of the file sent (each chunk takes at least a second). The next chunk is
    // as large as the throughput measured so far allows, and over loopback one quick reply would
    // make it the whole rest of the file: the first chunk's reply is held back a second.
    const size_t size = 50 * 1024 * 1024;
    service.inject({{"operation", "writeTransaction"}, {"action", "delay"}, {"delayMs", 1000}});
    // Made outside the selection and moved in whole, so that the upload begins on the whole file.
    write(at("/film.part"), testsupport::randomText(size, 5));
    std::filesystem::rename(at("/film.part"), at("/Video/film.bin"));
    ASSERT_TRUE(runMainLoopUntil([&] {
        return requestsSince(0, {"writeTransaction"}).size() >= 3;
    })) << "sent whole at: "
        << sql("SELECT synchronized FROM file WHERE name_long = 'film.bin'");
    EXPECT_EQ(injected("writeTransaction", "delay"), 1u);
    agent->signal(SIGKILL);
    agent->waitForExit();
    // Where the upload goes on: the offset the service confirmed last.
    const size_t saved =
        std::stoull("0" + sql("SELECT CurrentChunkOffset FROM CurrentTransactions"));
    EXPECT_GT(saved, 0u);

    const size_t before = service.requests().size();
    agent = startAndConnect();
    ASSERT_TRUE(serviceFollows(id, {"/Video/film.bin"}));
    // The stored transaction went on from there: no new one for the whole file (a rescan may
    // still check the file with a delta), and only the rest was sent (Base64 carries 4 bytes
    // for every 3).
    for (const auto& create : requestsSince(before, {"createTransaction"}))
        EXPECT_EQ(create.value("body", "").find(">FILE<"), std::string::npos);
    EXPECT_LT(bodyBytes(requestsSince(before, {"writeTransaction"})),
              (size - saved) / 3 * 4 + size / 100);
    EXPECT_EQ(stop(*agent), 0);
}

namespace {

// A selected folder as users have them: files with line ends in their names, links to files
// and folders elsewhere, a FIFO and a socket. Only the regular files travel, each once, under
// the very names they have, and nothing else holds the uploads up.
TEST_F(AgentBackupTest, OnlyRegularFilesTravelOnceEachUnderTheirOwnNames) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    testing_support::TemporaryFolder elsewhere;
    write(elsewhere / "private.txt", "never for the service\n");
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/a\rb"), "carriage return\n");
    write(at("/Docs/a\nb"), "line feed\n");
    write(at("/Docs/tab\there"), "tab\n");
    std::filesystem::create_symlink(elsewhere / "private.txt", at("/Docs/link to a file"));
    std::filesystem::create_directory_symlink(elsewhere.path(), at("/Docs/link to a folder"));
    ASSERT_EQ(::mkfifo(at("/Docs/fifo").c_str(), 0600), 0);
    ASSERT_EQ(captureOutput({"python3", "-c",
                             "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                             at("/Docs/socket")}),
              "");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/a\rb", "/Docs/a\nb", "/Docs/tab\there"}));

    // New files while the agent runs: each is found by its events and by a scan of its folder.
    std::vector<std::string> added;
    for (int i = 0; i < 8; ++i) {
        added.push_back("/Docs/new " + std::to_string(i) + ".txt");
        write(at(added.back()), testsupport::randomText(3000 + 1000 * i, 20 + i));
    }
    ASSERT_TRUE(serviceFollows(id, added));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    auto files = device_testing::serviceDevices(service, clientIdAtService())[id]["files"];
    for (const char* item :
         {"/Docs/link to a file", "/Docs/link to a folder", "/Docs/fifo", "/Docs/socket"}) {
        EXPECT_FALSE(files.contains(item)) << item;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE name_long LIKE 'link%' OR name_long IN "
                  "('fifo', 'socket')"),
              "0");
    // Each file went once: one whole upload, and no delta of the unchanged file after it.
    const auto uploads = requestsSince(0, {"writeFile", "createTransaction"});
    EXPECT_EQ(uploads.size(), 3 + added.size());
    const std::string log = agentLog();
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(
        log.find("no regular files (links, FIFOs, sockets or devices): 4 items in " + at("/Docs")),
        std::string::npos)
        << log;
    EXPECT_EQ(stop(*agent), 0);
}

// A folder of thousands of links: each run writes one line for the folder with their count,
// never a line for each link, and the files beside them travel as ever.
TEST_F(AgentBackupTest, ItemsThatAreNoRegularFilesGetOneLineAFolderWithTheirCount) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Links/deeper"));
    const std::vector<std::string> files = {"/Links/a.txt", "/Links/b.txt", "/Links/deeper/c.txt"};
    for (const auto& file : files) write(at(file), "content of " + file + "\n");
    for (int i = 0; i < 3000; ++i)
        std::filesystem::create_symlink("a.txt", at("/Links/link " + std::to_string(i)));
    for (int i = 0; i < 200; ++i)
        std::filesystem::create_symlink("c.txt", at("/Links/deeper/link " + std::to_string(i)));
    ASSERT_EQ(::mkfifo(at("/Links/deeper/fifo").c_str(), 0600), 0);
    const std::string topLine = "3000 items in " + at("/Links") + "\n";
    const std::string deeperLine = "201 items in " + at("/Links/deeper") + "\n";
    const auto linesOf = [&](const std::string& text) {
        return testing_support::occurrences(agentLog(), text);
    };

    auto agent = startAndConnect();
    const std::string id = backUp({"/Links"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, files, {"/Links/link 0", "/Links/deeper/fifo"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    ASSERT_EQ(stop(*agent), 0);
    EXPECT_EQ(linesOf(topLine), 1u);
    EXPECT_EQ(linesOf(deeperLine), 1u);

    // Started again, the scan of every folder meets them again: one line each again.
    write(at("/Links/new.txt"), "made while it was stopped\n");
    agent = startAndConnect();
    ASSERT_TRUE(serviceFollows(id, {"/Links/new.txt"}, {}, std::chrono::seconds(60)));
    ASSERT_TRUE(runMainLoopUntil([&] { return linesOf(deeperLine) >= 2; }));
    EXPECT_EQ(stop(*agent), 0);
    EXPECT_EQ(linesOf(topLine), 2u);
    EXPECT_EQ(linesOf(deeperLine), 2u);
    EXPECT_EQ(linesOf("no regular file"), 4u) << "a line for each folder in each run";
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE name_long LIKE 'link %' OR name_long = 'fifo'"),
              "0");
}

}  // namespace

namespace {

// Killed during an upload, then the file is rewritten with other bytes of the same size and its
// modification date put back (as "cp -p" does): the change time tells, and the service ends up
// with the new bytes only, never the old ones up to the offset and the new ones after.
TEST_F(AgentBackupTest, AResumeNeverMixesTheContentsOfTwoVersions) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Video"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Video"});
    ASSERT_FALSE(id.empty());

    const size_t size = 8 * 1024 * 1024;
    write(at("/film.part"), testsupport::randomText(size, 51));
    std::filesystem::rename(at("/film.part"), at("/Video/film.bin"));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return requestsSince(0, {"writeTransaction"}).size() >= 2; }));
    agent->signal(SIGKILL);
    agent->waitForExit();
    ASSERT_NE(sql("SELECT CurrentChunkOffset FROM CurrentTransactions"), "");

    struct stat before {};
    ASSERT_EQ(::stat(at("/Video/film.bin").c_str(), &before), 0);
    const std::string other = testsupport::randomText(size, 52);
    std::ofstream(at("/Video/film.bin"), std::ios::binary | std::ios::in | std::ios::out)
        .write(other.data(), static_cast<std::streamsize>(other.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("/Video/film.bin").c_str(), times, 0), 0);

    agent = startAndConnect();
    ASSERT_TRUE(serviceFollows(id, {"/Video/film.bin"}));
    EXPECT_EQ(stop(*agent), 0);
}

}  // namespace

namespace {

// In a shared sticky ".stovari" another user may put files beside the owner's database: empty
// "-wal" and "-shm" of theirs neither stop the backup nor are ever read.
TEST_F(AgentBackupTest, AnotherUsersSideFilesDoNotSwitchTheBackupOff) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    std::filesystem::permissions(at("/.stovari"),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    for (const char* suffix : {"-wal", "-shm"}) {
        write(database() + suffix, "");
        ASSERT_EQ(::chown((database() + suffix).c_str(), 65534, 65534), 0);
    }
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "still backed up\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}));
    EXPECT_EQ(std::filesystem::file_size(database() + "-wal"), 0u);
    EXPECT_EQ(stop(*agent), 0);
}

}  // namespace

namespace {

// Runs a shell command in the folder; false when it failed.
bool shell(const std::string& folder, const std::string& command) {
    return std::system(("cd '" + folder + "' && " + command).c_str()) == 0;
}

}  // namespace

// Each step's changes reach the service well before the rescan a minute after a notice would
// find them, and the file table matches the disk.
TEST_F(AgentBackupTest, EveryKindOfChangeReachesTheServiceAtOnce) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents/Excluded"));
    std::filesystem::create_directories(at("/outside"));
    write(at("/Documents/a"), "contents of a\n");
    write(at("/Documents/doc"), "v1\n");
    write(at("/Documents/x"), "x one\n");
    write(at("/Documents/y"), "y two\n");
    write(at("/Documents/Excluded/secret"), "stays home\n");
    write(at("/outside/b"), "contents of b\n");  // a's size, and its time below
    ASSERT_TRUE(shell(volume.path(), "touch -r Documents/a outside/b"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(selectExcluding(id, "/Documents", "/Documents/Excluded"));
    ASSERT_TRUE(serviceFollows(id, {"/Documents/a", "/Documents/doc", "/Documents/x"},
                               {"/Documents/Excluded/secret"}));

    struct Step {
        const char* name;
        const char* action;
        std::vector<std::string> present, absent;
    };
    const std::vector<Step> steps = {
        {"one item leaves and another like it arrives",
         "mv Documents/a outside/ && mv outside/b Documents/",
         {"/Documents/b"},
         {"/Documents/a"}},
        {"saved by rename",
         "printf 'v2, longer\\n' > Documents/doc.tmp && mv Documents/doc.tmp Documents/doc",
         {"/Documents/doc"},
         {"/Documents/doc.tmp"}},
        {"moved onto a backed-up file",
         "mv Documents/y Documents/x",
         {"/Documents/x"},
         {"/Documents/y"}},
        {"a folder moved in whole",
         "mkdir -p outside/dir/sub && echo deep > outside/dir/sub/f && echo top > outside/dir/g "
         "&& mv outside/dir Documents/",
         {"/Documents/dir/sub/f", "/Documents/dir/g"},
         {}},
        {"written just before its folder moved",
         "echo late > Documents/dir/late && mv Documents/dir Documents/dir2",
         {"/Documents/dir2/late", "/Documents/dir2/g", "/Documents/dir2/sub/f"},
         {"/Documents/dir/g"}},
        {"the selected folder moved, its exclusion with it",
         "mv Documents Moved && echo more > Moved/Excluded/more && echo seen > Moved/seen",
         {"/Moved/seen", "/Moved/doc", "/Moved/x", "/Moved/b", "/Moved/dir2/sub/f"},
         {"/Documents/doc", "/Moved/Excluded/more", "/Moved/Excluded/secret"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell(volume.path(), step.action));
        EXPECT_TRUE(serviceFollows(id, step.present, step.absent, std::chrono::seconds(40)));
    }
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE name_long IN ('x', 'y', 'doc.tmp', 'a')"), "1");
    EXPECT_EQ(sql("SELECT root_folder FROM fscr WHERE exclude = 1"), "/Moved/Excluded");
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE name_long IN ('secret', 'more')"), "0");
    EXPECT_EQ(stop(*agent), 0);
}

// Two items exchanged in one step (renameat2 with RENAME_EXCHANGE, as `mv --exchange` and programs
// that swap a current and a previous copy do) each replace what the service held at the other's
// path, whatever their sizes and dates, at every level below two folders (a subfolder of one name
// in both too). A selected folder exchanged with its sibling that is not selected stays selected
// at its path, which now holds the other copy: the agent's rules, the service's rules and the
// service's files all name that path.
TEST_F(AgentBackupTest, ItemsExchangedInOneStepEndAtTheServiceAsTheDiskHasThem) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    for (const char* folder : {"/Sel/D/deep/er", "/Sel/E/other", "/Sel/D/both", "/Sel/E/both",
                               "/Picked/in", "/Unpicked/in"})
        std::filesystem::create_directories(at(folder));
    // Pairs of one size and date.
    const std::vector<std::pair<std::string, std::string>> alike = {
        {"/Sel/a", "/Sel/b"},
        {"/Sel/D/f", "/Sel/E/f"},
        {"/Sel/D/deep/er/g", "/Sel/E/other/g"},
        {"/Sel/D/both/h", "/Sel/E/both/h"},
        {"/Picked/in/p.txt", "/Unpicked/in/p.txt"}};
    ASSERT_TRUE(writeAlike(alike));
    write(at("/Sel/D/only in D"), "d\n");
    write(at("/Unpicked/u.txt"), "not picked\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel", "/Picked"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(
        id, {"/Sel/a", "/Sel/b", "/Sel/D/f", "/Sel/E/f", "/Sel/D/deep/er/g", "/Sel/E/other/g",
             "/Sel/D/both/h", "/Sel/E/both/h", "/Picked/in/p.txt"}));
    // Every row backed up, so that nothing still waiting to travel reads the new bytes anyway.
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    const struct {
        const char* name;
        const char* first;
        const char* second;
        std::vector<std::string> present, absent;
    } steps[] = {
        {"two files of one size and date", "/Sel/a", "/Sel/b", {"/Sel/a", "/Sel/b"}, {}},
        {"two folders, their files of one name, size and date at every level",
         "/Sel/D",
         "/Sel/E",
         {"/Sel/D/f", "/Sel/E/f", "/Sel/D/other/g", "/Sel/E/deep/er/g", "/Sel/E/only in D",
          "/Sel/D/both/h", "/Sel/E/both/h"},
         {"/Sel/D/deep/er/g", "/Sel/E/other/g", "/Sel/D/only in D"}},
        {"a selected folder and its sibling that is not selected",
         "/Picked",
         "/Unpicked",
         {"/Picked/in/p.txt", "/Picked/u.txt"},
         {"/Unpicked/in/p.txt", "/Unpicked/u.txt"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(renameat2(AT_FDCWD, at(step.first).c_str(), AT_FDCWD, at(step.second).c_str(),
                            RENAME_EXCHANGE),
                  0)
            << std::strerror(errno);
        EXPECT_TRUE(serviceFollows(id, step.present, step.absent, std::chrono::seconds(40)))
            << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    }
    const auto selectionAgrees = [&] {
        EXPECT_EQ(sql("SELECT root_folder FROM fscr WHERE exclude = 0 ORDER BY root_folder"),
                  "/Picked\n/Sel");
        const std::string rules =
            device_testing::serviceDevices(service, clientIdAtService())[id].value("rules", "");
        EXPECT_NE(rules.find("/Picked"), std::string::npos) << rules;
        EXPECT_EQ(rules.find("/Unpicked"), std::string::npos) << rules;
    };
    selectionAgrees();
    // Watched at its path, and not at the other copy's.
    write(at("/Picked/in/later.txt"), "later\n");
    write(at("/Unpicked/in/not picked.txt"), "not picked\n");
    EXPECT_TRUE(serviceFollows(id, {"/Picked/in/later.txt"}, {"/Unpicked/in/not picked.txt"},
                               std::chrono::seconds(40)));

    // Two selected folders keep their rules; each path's tree is what the other's was, and
    // both are watched as they are now.
    ASSERT_EQ(
        renameat2(AT_FDCWD, at("/Sel").c_str(), AT_FDCWD, at("/Picked").c_str(), RENAME_EXCHANGE),
        0);
    EXPECT_TRUE(serviceFollows(id,
                               {"/Sel/in/p.txt", "/Sel/in/later.txt", "/Sel/u.txt", "/Picked/a",
                                "/Picked/D/f", "/Picked/E/deep/er/g"},
                               {"/Sel/a", "/Sel/D/f", "/Picked/in/p.txt", "/Picked/u.txt"},
                               std::chrono::seconds(40)));
    selectionAgrees();
    write(at("/Sel/in/last.txt"), "last\n");
    write(at("/Picked/D/last.txt"), "last\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/in/last.txt", "/Picked/D/last.txt"}, {},
                               std::chrono::seconds(40)));
    // And so after a start.
    ASSERT_EQ(stop(*agent), 0);
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Picked/settled.txt"));
    selectionAgrees();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/in/p.txt", "/Picked/D/f", "/Picked/E/both/h"},
                               {"/Unpicked/in/p.txt", "/Unpicked/in/not picked.txt"}));
    EXPECT_EQ(stop(*agent), 0);
}

// A backed-up folder moved out of the selection and back before its deletion was sent is the
// same folder to the service: nothing of it is deleted there, and no file of it travels again.
// It stays out long enough for the agent to find it gone (a return within a second or so is
// not seen at all), and comes back well within the 5 s the journal's rows rest.
TEST_F(AgentBackupTest, AFolderMovedOutAndStraightBackIsNotSentAgain) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents/Album/Sub"));
    std::filesystem::create_directories(at("/outside"));
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back((i % 4 ? "/Documents/Album/photo " : "/Documents/Album/Sub/photo ") +
                        std::to_string(i));
        write(at(files.back()), testsupport::randomText(2000 + 500 * i, 60 + i));
    }
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, files));
    const auto settled = [&] {
        return sql("SELECT count(*) FROM eventjournal") == "0" &&
               sql("SELECT count(*) FROM file WHERE is_folder = 0 AND (name_long IS NULL OR "
                   "synchronized IS NULL OR md5 IS NULL)") == "0";
    };
    ASSERT_TRUE(runMainLoopUntil(settled));
    const std::string rowsBefore =
        sql("SELECT '''' || group_concat(file_id, ''',''') || '''' FROM file WHERE is_folder = 0");

    const size_t since = service.requests().size();
    ASSERT_TRUE(shell(volume.path(),
                      "mv Documents/Album outside/ && sleep 3 && mv outside/Album Documents/"));
    // The move was seen once the rows of the files before it are gone.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(*) FROM file WHERE file_id IN (" + rowsBefore + ")") == "0" &&
               settled();
    })) << sql("SELECT * FROM eventjournal")
        << "\n"
        << sql("SELECT file_id, parent_id, name_long, synchronized, md5, is_folder FROM file");
    EXPECT_TRUE(serviceFollows(id, files));
    const auto sent = requestsSince(since, {"deleteFile", "readRsyncHash", "writeFile",
                                            "createTransaction", "writeTransaction"});
    EXPECT_TRUE(sent.empty()) << sent.size() << " requests, the first "
                              << (sent.empty() ? "" : sent.front().value("operation", ""));
    EXPECT_EQ(stop(*agent), 0);
}

// A backed-up folder deselected and selected again before its deletion was sent: the service
// ends as the disk is, also for files edited just before (whose new bytes had not travelled yet)
// and then deleted or renamed while the folder was not selected.
TEST_F(AgentBackupTest, AFolderDeselectedAndSelectedAgainAtOnceEndsAsTheDiskIs) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents"));
    std::filesystem::create_directories(at("/Other"));
    write(at("/Other/note"), "stays selected\n");
    enum class WhileOut { Nothing, Edited, Deleted, Renamed };
    struct Case {
        std::string name;
        bool editedBefore;
        WhileOut whileOut;
    };
    const std::vector<Case> cases = {
        {"kept", false, WhileOut::Nothing},
        {"edited", true, WhileOut::Nothing},
        {"edited then deleted", true, WhileOut::Deleted},
        {"edited then renamed", true, WhileOut::Renamed},
        {"deleted", false, WhileOut::Deleted},
        {"renamed", false, WhileOut::Renamed},
        {"edited while out", false, WhileOut::Edited},
    };
    const auto path = [](const std::string& name) { return "/Documents/" + name; };
    std::vector<std::string> files = {"/Other/note"};
    for (size_t i = 0; i < cases.size(); ++i) {
        files.push_back(path(cases[i].name));
        write(at(files.back()), testsupport::randomText(3000 + 700 * i, 90 + i));
    }
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents", "/Other"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, files));
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(*) FROM eventjournal") == "0" &&
               sql("SELECT count(*) FROM file WHERE is_folder = 0 AND synchronized IS NULL") == "0";
    }));

    // All of it well within the 5 s the journal's rows rest.
    const auto append = [&](const std::string& name, const std::string& text) {
        std::ofstream(at(path(name)), std::ios::binary | std::ios::app) << text;
    };
    for (const auto& c : cases)
        if (c.editedBefore) append(c.name, "edit\n");
    // The edits are in the file table (their rows no longer say backed up) before the folder goes.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(DISTINCT file_id) FROM eventjournal WHERE event_type = "
                   "'Changed'") == "3";
    }));
    ASSERT_TRUE(select(id, {"/Other"}));
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return sql("SELECT count(*) FROM file WHERE name_long = 'Documents'") == "0"; }));
    std::vector<std::string> present = {"/Other/note", path("new while out")}, absent;
    for (const auto& c : cases) {
        switch (c.whileOut) {
            case WhileOut::Nothing:
                present.push_back(path(c.name));
                break;
            case WhileOut::Edited:
                append(c.name, "more\n");
                present.push_back(path(c.name));
                break;
            case WhileOut::Deleted:
                std::filesystem::remove(at(path(c.name)));
                absent.push_back(path(c.name));
                break;
            case WhileOut::Renamed:
                std::filesystem::rename(at(path(c.name)), at(path(c.name + " renamed")));
                absent.push_back(path(c.name));
                present.push_back(path(c.name + " renamed"));
                break;
        }
    }
    write(at("/Documents/new while out"), "new\n");
    ASSERT_TRUE(select(id, {"/Documents", "/Other"}));

    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    EXPECT_TRUE(serviceFollows(id, present, absent, std::chrono::seconds(60)))
        << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    // Watching other folders is no loss of changes: nothing to warn the user about.
    EXPECT_EQ(agentLog().find("may have been missed"), std::string::npos) << agentLog();
    EXPECT_EQ(stop(*agent), 0);
}

// A folder selected inside a selected folder stays when the folder around it is deselected:
// the rest of that folder is let go at the service, as a deselected folder's files are, and the
// inner folder's files stay and are followed. Also when the agent ended after storing the new
// rules but before letting go of the rest: its next start does.
TEST_F(AgentBackupTest, AFolderDeselectedAroundASelectedOneLetsGoOfAllButThatOne) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    const auto outer = [](const std::string& top) {
        return std::vector<std::string>{top + "/p1.txt", top + "/p2.txt", top + "/other/o.txt"};
    };
    std::vector<std::string> all;
    for (const std::string top : {"/P", "/Q"}) {
        for (const auto& folder : {top + "/N", top + "/other"})
            std::filesystem::create_directories(at(folder));
        for (const auto& file : outer(top)) all.push_back(file);
        all.push_back(top + "/N/n.txt");
    }
    for (const auto& file : all) write(at(file), file + "\n");
    const auto tree = [&](int32_t typeOfP, bool selectedP, int32_t typeOfQ, bool selectedQ) {
        return node(volume.path(), 2, false,
                    {node(at("/P"), typeOfP, selectedP, {node(at("/P/N"), 0, true)}),
                     node(at("/Q"), typeOfQ, selectedQ, {node(at("/Q/N"), 0, true)})});
    };
    auto agent = startAndConnect();
    const std::string id = backUp(tree(0, true, 0, true));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, all));

    // As the settings window sends it: /P a folder on the way to the one still selected.
    ASSERT_TRUE(apply(id, tree(2, false, 0, true)));
    EXPECT_TRUE(
        serviceFollows(id, {"/P/N/n.txt", "/Q/p1.txt"}, outer("/P"), std::chrono::seconds(60)))
        << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    write(at("/P/N/later.txt"), "later\n");
    EXPECT_TRUE(serviceFollows(id, {"/P/N/later.txt"}, outer("/P"), std::chrono::seconds(60)));

    // /Q deselected in the rules the agent stored, and nothing else done: it ended right then.
    ASSERT_EQ(stop(*agent), 0);
    sql("DELETE FROM fscr WHERE root_folder = '/Q'");
    ASSERT_EQ(sql("SELECT root_folder FROM fscr WHERE exclude = 0 ORDER BY root_folder"),
              "/P/N\n/Q/N");
    agent = startAndConnect();
    EXPECT_TRUE(
        serviceFollows(id, {"/P/N/n.txt", "/Q/N/n.txt"}, outer("/Q"), std::chrono::seconds(60)))
        << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    EXPECT_EQ(stop(*agent), 0);
}

// Moved, then deleted or moved out of the selection, before the move was sent: the deletion is
// sent for the path where the service holds the item, and nothing stays behind there.
TEST_F(AgentBackupTest, AnItemMovedAndThenDeletedLeavesNothingAtTheService) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents/folder"));
    std::filesystem::create_directories(at("/outside"));
    const std::vector<std::string> files = {"/Documents/deleted", "/Documents/twice",
                                            "/Documents/out", "/Documents/folder/f"};
    for (const auto& file : files) write(at(file), "contents of " + file + "\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, files));

    const struct {
        const char* name;
        const char* action;
        std::vector<std::string> absent;
    } steps[] = {
        {"renamed, then deleted",
         "mv Documents/deleted Documents/d2 && rm Documents/d2",
         {"/Documents/deleted", "/Documents/d2"}},
        {"renamed twice, then deleted",
         "mv Documents/twice Documents/t2 && mv Documents/t2 Documents/t3 && rm Documents/t3",
         {"/Documents/twice", "/Documents/t2", "/Documents/t3"}},
        {"renamed, then moved out",
         "mv Documents/out Documents/o2 && mv Documents/o2 outside/",
         {"/Documents/out", "/Documents/o2"}},
        {"a folder renamed, then removed",
         "mv Documents/folder Documents/f2 && rm -r Documents/f2",
         {"/Documents/folder/f", "/Documents/f2/f"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell(volume.path(), step.action));
        EXPECT_TRUE(serviceFollows(id, {}, step.absent, std::chrono::seconds(40)));
    }
    EXPECT_EQ(stop(*agent), 0);
}

// A file with names in several folders, written through one name after another: the kernel
// reports only the name written through, and every name reaches the service with the new bytes
// well before any rescan of their folders would find them.
TEST_F(AgentBackupTest, AHardLinkedFileChangedThroughOneNameTravelsUnderEveryName) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Sel/sub"));
    write(at("/Sel/h1.txt"), "v1\n");
    ASSERT_TRUE(shell(volume.path(), "ln Sel/h1.txt Sel/h2.txt && ln Sel/h1.txt Sel/sub/h3.txt"));
    write(at("/Sel/plain.txt"), "v1\n");  // alike, but no name of the same file
    const std::vector<std::string> names = {"/Sel/h1.txt", "/Sel/h2.txt", "/Sel/sub/h3.txt"};
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, names));
    // Nothing ended before this first selection was applied.
    EXPECT_EQ(agentLog().find("had not been applied"), std::string::npos);

    for (const char* through : {"Sel/h1.txt", "Sel/sub/h3.txt"}) {
        SCOPED_TRACE(through);
        ASSERT_TRUE(shell(volume.path(), std::string("echo more >> ") + through));
        EXPECT_TRUE(serviceFollows(id, names, {}, std::chrono::seconds(30)));
    }
    EXPECT_EQ(stored(id, "/Sel/plain.txt"), "v1\n");
    EXPECT_EQ(stop(*agent), 0);
}

// An item replaced by one of the other kind under the same name ends at the service as the
// disk has it: the folder (or file) deleted there, the new item sent; and back again.
TEST_F(AgentBackupTest, AnItemReplacedByOneOfTheOtherKindEndsAsTheDiskHasIt) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Sel/shape"));
    write(at("/Sel/shape/inner.txt"), "x\n");
    write(at("/Sel/flat"), "a file first\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Sel/shape/inner.txt", "/Sel/flat"}));

    const struct {
        const char* name;
        const char* action;
        std::vector<std::string> present, absent;
    } steps[] = {
        {"a folder replaced by a file",
         "rm -r Sel/shape && echo now > Sel/shape",
         {"/Sel/shape"},
         {"/Sel/shape/inner.txt"}},
        {"a file replaced by a folder",
         "rm Sel/flat && mkdir Sel/flat && echo inside > Sel/flat/inner.txt",
         {"/Sel/flat/inner.txt"},
         {}},
        {"the file turned into a folder again",
         "rm Sel/shape && mkdir Sel/shape && echo again > Sel/shape/again.txt",
         {"/Sel/shape/again.txt"},
         {"/Sel/shape/inner.txt"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(shell(volume.path(), step.action));
        EXPECT_TRUE(serviceFollows(id, step.present, step.absent, std::chrono::seconds(40)))
            << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    }
    const std::string log = agentLog();
    EXPECT_EQ(log.find("directory with a same name"), std::string::npos) << log;
    EXPECT_EQ(log.find("Max retry count exceeded"), std::string::npos) << log;
    EXPECT_EQ(stop(*agent), 0);
}

// A selected folder deleted and made again is followed again by the running agent, whether it
// comes back at once or after its deletion reached the service.
TEST_F(AgentBackupTest, ASelectedFolderDeletedAndMadeAgainIsFollowedAgain) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Gone"));
    std::filesystem::create_directories(at("/Kept"));
    write(at("/Gone/old.txt"), "old\n");
    write(at("/Kept/k.txt"), "kept\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Gone", "/Kept"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Gone/old.txt", "/Kept/k.txt"}));

    const struct {
        const char* name;
        bool waitForTheDeletion;
        std::string made, gone;
    } cases[] = {
        {"after its deletion was sent", true, "/Gone/new.txt", "/Gone/old.txt"},
        {"at once", false, "/Gone/quick.txt", "/Gone/new.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string makeAgain = "mkdir Gone && echo made > ." + c.made;
        if (c.waitForTheDeletion) {
            ASSERT_TRUE(shell(volume.path(), "rm -rf Gone"));
            ASSERT_TRUE(serviceFollows(id, {}, {c.gone}));
            ASSERT_TRUE(shell(volume.path(), makeAgain));
        } else {
            ASSERT_TRUE(shell(volume.path(), "rm -rf Gone && " + makeAgain));
        }
        EXPECT_TRUE(serviceFollows(id, {c.made}, {c.gone}, std::chrono::seconds(40)));
        // Watched again: a file written later arrives too.
        write(at(c.made + ".later"), "later\n");
        EXPECT_TRUE(serviceFollows(id, {c.made + ".later"}, {}, std::chrono::seconds(40)));
    }
    EXPECT_EQ(sql("SELECT root_folder FROM fscr WHERE exclude = 0 ORDER BY root_folder"),
              "/Gone\n/Kept");

    // Gone while the agent ends: the next agent finds nothing left unapplied, and follows the
    // folder once it is made again.
    ASSERT_TRUE(shell(volume.path(), "rm -rf Gone"));
    ASSERT_TRUE(serviceFollows(id, {}, {"/Gone/quick.txt"}));
    ASSERT_EQ(stop(*agent), 0);
    agent = startAndConnect();
    write(at("/Kept/after restart.txt"), "after\n");
    ASSERT_TRUE(serviceFollows(id, {"/Kept/after restart.txt"}, {}, std::chrono::seconds(60)));
    ASSERT_TRUE(shell(volume.path(), "mkdir Gone && echo made > Gone/third.txt"));
    EXPECT_TRUE(serviceFollows(id, {"/Gone/third.txt"}, {}, std::chrono::seconds(40)));
    EXPECT_EQ(agentLog().find("had not been applied"), std::string::npos) << agentLog();
    EXPECT_EQ(stop(*agent), 0);
}

// A folder copied in has its files stored by its scan, and each is sent once from that row. When
// the folder is renamed while the first of those uploads is under way, the service still ends
// with every file under the folder's new name and none under the old.
TEST_F(AgentBackupTest, AFolderCopiedInAndRenamedDuringItsUploadEndsUnderItsNewName) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents"));
    std::filesystem::create_directories(at("/outside/album"));
    write(at("/Documents/first"), "first\n");
    std::vector<std::string> before, after;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "/photo " + std::to_string(i);
        write(at("/outside/album" + name), testsupport::randomText(600 + 100 * i, 70 + i));
        before.push_back("/Documents/album" + name);
        after.push_back("/Documents/renamed" + name);
    }
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Documents/first"}));

    // The first upload's reply is held while the folder is renamed.
    service.inject({{"operation", "writeFile"}, {"action", "delay"}, {"delayMs", 3000}});
    const size_t since = service.requests().size();
    ASSERT_TRUE(shell(volume.path(), "cp -r outside/album Documents/album"));
    ASSERT_TRUE(runMainLoopUntil([&] { return !requestsSince(since, {"writeFile"}).empty(); }));
    ASSERT_TRUE(shell(volume.path(), "mv Documents/album Documents/renamed"));
    EXPECT_TRUE(serviceFollows(id, after, before, std::chrono::seconds(60)))
        << sql("SELECT event_type, path, old_path, retry_count FROM eventjournal");
    EXPECT_EQ(injected("writeFile", "delay"), 1u);
    EXPECT_EQ(stop(*agent), 0);
}

// A new file whose folder is renamed before its upload, which fails once: the upload tried
// again comes after the folder's move has reached the service, and must go to the path the file
// has then, not to the one it had when its creation was recorded.
TEST_F(AgentBackupTest, AnUploadTriedAgainAfterItsFolderMovedGoesToTheNewPath) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents/album"));
    write(at("/Documents/album/old"), "backed up before\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Documents/album/old"}));

    service.inject({{"operation", "writeFile"}, {"action", "fault"}, {"description", "Busy"}});
    write(at("/Documents/album/new"), "made just before its folder was renamed\n");
    // Renamed once the creation is recorded, and before its upload is due.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(*) FROM eventjournal WHERE path = '/Documents/album/new'") == "1";
    }));
    ASSERT_TRUE(shell(volume.path(), "mv Documents/album Documents/renamed"));
    EXPECT_TRUE(serviceFollows(id, {"/Documents/renamed/old", "/Documents/renamed/new"},
                               {"/Documents/album/old", "/Documents/album/new"},
                               std::chrono::seconds(60)))
        << sql("SELECT event_type, path, original_path, retry_count FROM eventjournal");
    EXPECT_EQ(injected("writeFile", "fault"), 1u);
    EXPECT_EQ(stop(*agent), 0);
}

// A new modification date on the same bytes reaches the service, and the bytes do not travel
// again.
TEST_F(AgentBackupTest, ANewDateOnTheSameBytesReachesTheServiceWithoutTheBytes) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Documents"));
    std::filesystem::create_directories(at("/outside"));
    const std::string big = testsupport::randomText(40 * 1024, 21);
    write(at("/Documents/touched"), "small and touched\n");
    write(at("/Documents/copied"), big);
    write(at("/outside/copied"), big);
    auto agent = startAndConnect();
    const std::string id = backUp({"/Documents"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Documents/touched", "/Documents/copied"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    const struct {
        const char* what;
        const char* action;
        const char* path;
        const char* date;  // as the service answers it
    } steps[] = {
        {"touch -d", "touch -d '2001-02-03 04:05:06 UTC' Documents/touched", "/Documents/touched",
         "2001-02-03T04:05:06"},
        {"cp -p of the same bytes",
         "touch -d '2010-01-01 00:00:00 UTC' outside/copied && cp -p outside/copied Documents/",
         "/Documents/copied", "2010-01-01T00:00:00"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t since = service.requests().size();
        ASSERT_TRUE(shell(volume.path(), step.action));
        EXPECT_TRUE(runMainLoopUntil(
            [&] {
                auto files =
                    device_testing::serviceDevices(service, clientIdAtService())[id]["files"];
                return files.contains(step.path) &&
                       files[step.path].value("modifyTime", "") == step.date;
            },
            std::chrono::seconds(60)));
        EXPECT_TRUE(
            runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
        EXPECT_EQ(requestsSince(since, {"readRsyncHash", "writeFile", "createTransaction",
                                        "writeTransaction", "commitTransaction"})
                      .size(),
                  0u);
        EXPECT_FALSE(requestsSince(since, {"setFileModifyTime"}).empty());
        EXPECT_EQ(stored(id, step.path), contentsOf(at(step.path)));
    }
    // The rows record the dates the service was told, and are synchronized.
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE name_long IN ('touched', 'copied') AND "
                  "synchronized IS NOT NULL"),
              "2");
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentBackupTest, WhatChangedWhileTheAgentWasStoppedIsFoundAtItsStart) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    write(at("/Docs/gone.txt"), "soon gone\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/gone.txt"}));
    ASSERT_EQ(stop(*agent), 0);

    write(at("/Docs/letter.txt"), "the final version\n");
    write(at("/Docs/new.txt"), "made meanwhile\n");
    std::filesystem::remove(at("/Docs/gone.txt"));
    agent = startAndConnect();
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/new.txt"}, {"/Docs/gone.txt"},
                               std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

// The agent in a zone with summer time, a file dated in its winter and one in its summer: the
// service (which keeps instants and answers them in UTC) holds each file's own instant, and
// after the comparison with the service (the database older than what it confirmed, as after
// a disk lost its last writes) neither is taken for changed and sent again.
TEST_F(AgentBackupTest, DatesOnEitherSideOfSummerTimeReachTheServiceAsTheirInstants) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    using namespace std::chrono;
    const auto inLosAngeles = [] { setenv("TZ", "America/Los_Angeles", 1); };
    const struct {
        const char* path;
        sys_seconds date;
        const char* atService;
    } files[] = {
        {"/Docs/winter.txt", sys_days(year(2026) / January / 15) + hours(12),
         "2026-01-15T12:00:00"},
        {"/Docs/summer.txt", sys_days(year(2026) / July / 15) + hours(12) + minutes(34),
         "2026-07-15T12:34:00"},
    };
    std::filesystem::create_directories(at("/Docs"));
    for (const auto& file : files) {
        write(at(file.path), std::string("dated ") + file.atService + "\n");
        const timespec times[2] = {{0, UTIME_OMIT}, {system_clock::to_time_t(file.date), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(file.path).c_str(), times, 0), 0);
    }
    const auto datesAtService = [&](const std::string& id) {
        auto stored = device_testing::serviceDevices(service, clientIdAtService())[id]["files"];
        std::vector<std::string> dates;
        for (const auto& file : files) dates.push_back(stored[file.path].value("modifyTime", ""));
        return dates;
    };
    const std::vector<std::string> instants = {files[0].atService, files[1].atService};

    auto agent = startAndConnect(inLosAngeles);
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {files[0].path, files[1].path}));
    EXPECT_EQ(datesAtService(id), instants);
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    ASSERT_EQ(stop(*agent), 0);

    // The database loses its last settled write, as on a disk that ignored a cache flush.
    const int confirmed = std::stoi(sql("PRAGMA user_version"));
    ASSERT_GT(confirmed, 0);
    sql("PRAGMA user_version = " + std::to_string(confirmed - 1));
    const size_t since = service.requests().size();
    agent = startAndConnect(inLosAngeles);
    EXPECT_TRUE(logSays("compared with the service, and 0 files are sent again"));
    ASSERT_TRUE(settled(id, "/Docs/settled.txt"));
    for (const auto& request : requestsSince(
             since, {"writeFile", "createTransaction", "readRsyncHash", "setFileModifyTime"}))
        for (const auto& file : files)
            EXPECT_EQ(request.value("body", "").find(file.path), std::string::npos)
                << request.dump();
    EXPECT_EQ(datesAtService(id), instants);
    EXPECT_EQ(stop(*agent), 0);
}

// The agent is held while more changes happen than the kernel keeps for it.
TEST_F(AgentBackupTest, ChangesLostToAnOverflowAreFoundByARescanAndLogged) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    std::filesystem::create_directories(at("/Docs/many"));
    write(at("/Docs/many/first.txt"), "first\n");
    ASSERT_TRUE(serviceFollows(id, {"/Docs/many/first.txt"}));

    // Three events a file, watched all along: more than the kernel's queue holds.
    agent->signal(SIGSTOP);
    const bool made =
        shell(volume.path(), "cd Docs/many && for i in $(seq 1 7000); do echo $i > f$i; done");
    agent->signal(SIGCONT);
    ASSERT_TRUE(made);
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            return sql("SELECT count(*) FROM file WHERE is_folder = 0 AND name_long IS NOT NULL") ==
                   "7001";
        },
        std::chrono::seconds(120)));
    EXPECT_NE(agentLog().find("may have been missed"), std::string::npos);
    EXPECT_EQ(stop(*agent), 0);
}

// Thousands of new files put into a new folder past the kernel's event queue while the service
// was unavailable, and the folder removed before any of them was sent: the service is asked to
// delete the folder once, not each file, and the file written beside it goes as soon as the
// service answers. Before, every file got a deleteFile of its own (none of them for a file the
// service had), and the file beside waited behind them.
TEST_F(AgentBackupTest, AFolderRemovedBeforeItsFilesWereSentIsDeletedWithOneRequest) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(settled(id, "/Docs/marker.txt"));

    service.inject({{"operation", "*"}, {"action", "status"}, {"status", 503}, {"times", -1}});
    agent->signal(SIGSTOP);
    const bool made = shell(volume.path(),
                            "mkdir Docs/burst && cd Docs/burst && "
                            "for i in $(seq 1 6000); do echo $i > f$i; done");
    agent->signal(SIGCONT);
    ASSERT_TRUE(made);
    const auto filesInBurst = [&] {
        return sql("SELECT count(*) FROM file WHERE is_folder = 0 AND name_long GLOB 'f[0-9]*'");
    };
    ASSERT_TRUE(
        runMainLoopUntil([&] { return filesInBurst() == "6000"; }, std::chrono::seconds(120)));
    ASSERT_TRUE(shell(volume.path(), "rm -rf Docs/burst"));
    write(at("/Docs/beside.txt"), "beside\n");
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return filesInBurst() == "0" &&
                   sql("SELECT count(*) FROM file WHERE name_long IN ('burst', 'beside.txt')") ==
                       "1";
        },
        std::chrono::seconds(120)));

    const std::size_t since = service.requests().size();
    service.command({{"command", "clearInjections"}});
    EXPECT_TRUE(serviceFollows(id, {"/Docs/beside.txt"}));
    EXPECT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; },
                                 std::chrono::seconds(120)));
    const auto deletions = requestsSince(since, {"deleteFile"});
    std::cout << deletions.size() << " deleteFile requests" << std::endl;
    EXPECT_LE(deletions.size(), 2u);
    EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentBackupTest, ChangesTheJournalCouldNotTakeOnAFullVolumeArriveOnceThereIsRoom) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Docs"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    write(at("/Docs/first.txt"), "first\n");
    ASSERT_TRUE(serviceFollows(id, {"/Docs/first.txt"}));

    // Empty files need no room, their journal rows do.
    shell(volume.path(), "dd if=/dev/zero of=filler bs=1M 2>/dev/null");
    std::vector<std::string> made;
    for (int i = 0; i < 40; ++i) made.push_back("/Docs/e" + std::to_string(i));
    for (const auto& file : made) write(at(file), "");
    ASSERT_TRUE(runMainLoopUntil([&] {
        return agentLog().find("could not be written to the event journal") != std::string::npos;
    }));
    std::filesystem::remove(at("/filler"));
    EXPECT_TRUE(serviceFollows(id, made, {}, std::chrono::seconds(90)));
    EXPECT_EQ(stop(*agent), 0);
}

// A stick that ignores case (exfat through FUSE, mounted as the desktop mounts one). There a name
// is the name the folder lists: a write through another spelling of a file's name is a change
// of that file, never a new one, and a rename that changes only the case is a move, never a new
// upload beside the old name. Both reach the service at once, well before any rescan.
TEST_F(AgentBackupTest, OnAStickThatIgnoresCaseANameIsTheNameTheFolderLists) {
    testsupport::ScratchDisk stick(testsupport::ScratchDisk::FileSystem::exfat, volume.path(), 64);
    if (auto missing = stick.missing()) GTEST_SKIP() << *missing;
    // Others may not change it, or the agent keeps no database there.
    stick.setOptions("umask=022");
    ASSERT_TRUE(stick.mount()) << stick.why();
    std::filesystem::create_directories(at("/E1"));
    write(at("/E1/same.txt"), "the old bytes\n");
    write(at("/E1/Readme.txt"), testsupport::randomText(20000, 71));
    auto agent = startAndConnect();
    const std::string id = backUp({"/E1"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/E1/same.txt", "/E1/Readme.txt"}));
    const size_t before = service.requests().size();

    write(at("/E1/SAME.TXT"), "new bytes, written through another spelling\n");
    std::filesystem::rename(at("/E1/Readme.txt"), at("/E1/README.txt"));
    EXPECT_TRUE(serviceFollows(id, {"/E1/same.txt", "/E1/README.txt"},
                               {"/E1/SAME.TXT", "/E1/Readme.txt"}, std::chrono::seconds(30)));
    EXPECT_EQ(requestsSince(before, {"moveFile"}).size(), 1u);
    for (const auto& upload : requestsSince(before, {"writeFile", "createTransaction"}))
        EXPECT_EQ(upload.value("body", "").find("README.txt"), std::string::npos)
            << "sent again whole: " << upload.value("body", "");
    EXPECT_EQ(stop(*agent), 0);
}

// A program that keeps its file mapped (a database, a mail store) writes through the mapping: no
// file event comes for that, and the writer never closes the file. The periodic comparison of
// the folders with their rows (every 2 s here; an hour by default) finds the new date while the
// file is still open and mapped.
TEST_F(AgentBackupTest, AFileWrittenThroughASharedMappingTravelsWhileItsWriterKeepsItOpen) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    ASSERT_TRUE(setSeconds(STVFileWatcher::kComparisonIntervalKey, 2));
    std::filesystem::create_directories(at("/Mail"));
    const std::size_t size = 256 * 1024;
    write(at("/Mail/store"), testsupport::randomText(size, 41));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Mail"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Mail/store"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    const platform::FileDescriptor file(::open(at("/Mail/store").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file.isOpen());
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string written = testsupport::randomText(size / 2, 42);
    std::memcpy(static_cast<char*>(mapped) + size / 4, written.data(), written.size());
    ASSERT_EQ(::msync(mapped, size, MS_SYNC), 0);
    EXPECT_TRUE(serviceFollows(id, {"/Mail/store"}, {}, std::chrono::seconds(60)));
    ::munmap(mapped, size);
    EXPECT_EQ(stop(*agent), 0);
}

// Files written more often than they rest 5 s: a log appended to twice a second and a file
// rewritten in place as a whole (one byte value throughout, another at each rewrite). Each
// reaches the service while the writes go on, within the longest wait for them to end, as one
// version of itself (a run of whole lines; one byte value), and as it is once they stop.
TEST_F(AgentBackupTest, AFileThatNeverRestsIsSentWhileItIsWrittenAsOneVersionOfIt) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Logs"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Logs"});
    ASSERT_FALSE(id.empty());
    const int log = ::open(at("/Logs/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int state = ::open(at("/Logs/state.db").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(log, 0);
    ASSERT_GE(state, 0);
    std::string logged;
    std::optional<std::string> logCopy, stateCopy;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (int round = 0; (!logCopy || !stateCopy) && std::chrono::steady_clock::now() < until;
         ++round) {
        const std::string line = "line " + std::to_string(round) + " of the log\n";
        ASSERT_EQ(::write(log, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        logged += line;
        const std::string whole(96 * 1024, static_cast<char>('a' + round % 26));
        ASSERT_EQ(::pwrite(state, whole.data(), whole.size(), 0),
                  static_cast<ssize_t>(whole.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!logCopy) logCopy = stored(id, "/Logs/app.log");
        if (!stateCopy) stateCopy = stored(id, "/Logs/state.db");
    }
    ::close(log);
    ::close(state);
    ASSERT_TRUE(logCopy) << "no copy of the log while it was written";
    ASSERT_TRUE(stateCopy) << "no copy of the rewritten file while it was written";
    EXPECT_FALSE(logCopy->empty());
    EXPECT_EQ(logged.compare(0, logCopy->size(), *logCopy), 0) << *logCopy;
    EXPECT_EQ(logCopy->back(), '\n');
    EXPECT_EQ(stateCopy->size(), 96u * 1024);
    EXPECT_EQ(stateCopy->find_first_not_of(stateCopy->front()), std::string::npos);
    EXPECT_TRUE(serviceFollows(id, {"/Logs/app.log", "/Logs/state.db"}));
    EXPECT_EQ(stop(*agent), 0);
}

// Items whose absolute paths are longer than the kernel takes at once (PATH_MAX), in trees made
// through folder descriptors, are backed up as any other: a file there before the backup began
// (found by the scan), one made after it in new folders (found by the watches), and an edit.
TEST_F(AgentBackupTest, FilesPastTheKernelsPathLimitAreBackedUp) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Deep"));
    // Twenty-one folders of 200-byte names below /Deep: the path in the volume alone is 4,227
    // bytes long. Answers the deepest folder, open, and its path in the volume.
    const auto deepFolder = [&](char letter) {
        std::string path = "/Deep";
        platform::FileDescriptor folder(::open(at(path).c_str(), O_PATH | O_DIRECTORY));
        for (int level = 0; level < 21 && folder.isOpen(); ++level) {
            const std::string name = std::string(199, letter) + std::to_string(level % 10);
            ::mkdirat(folder.get(), name.c_str(), 0755);
            folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY));
            path += "/" + name;
        }
        EXPECT_GT(at(path).size(), static_cast<std::size_t>(PATH_MAX));
        return std::make_pair(std::move(folder), path);
    };
    const auto writeAt = [](const platform::FileDescriptor& folder, const char* name,
                            const std::string& contents, int flags) {
        platform::FileDescriptor file(
            ::openat(folder.get(), name, O_WRONLY | O_CREAT | flags, 0644));
        ASSERT_TRUE(file.isOpen()) << name;
        ASSERT_EQ(::write(file.get(), contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
    };
    const auto [before, beforePath] = deepFolder('b');
    ASSERT_TRUE(before.isOpen());
    writeAt(before, "before.txt", "there before the backup\n", O_TRUNC);
    auto agent = startAndConnect();
    const std::string id = backUp({"/Deep"});
    ASSERT_FALSE(id.empty());
    const auto holds = [&](const std::string& path, const std::string& contents) {
        return runMainLoopUntil([&] { return stored(id, path) == contents; },
                                std::chrono::seconds(90));
    };
    EXPECT_TRUE(holds(beforePath + "/before.txt", "there before the backup\n"));

    const auto [after, afterPath] = deepFolder('a');
    ASSERT_TRUE(after.isOpen());
    writeAt(after, "after.txt", "made while watched\n", O_TRUNC);
    EXPECT_TRUE(holds(afterPath + "/after.txt", "made while watched\n"));
    writeAt(before, "before.txt", "and edited\n", O_APPEND);
    EXPECT_TRUE(holds(beforePath + "/before.txt", "there before the backup\nand edited\n"));
    EXPECT_EQ(stop(*agent), 0);
}

// Unmounted right after changes, changed elsewhere while away (as on another computer), then
// mounted again: the backup takes the volume back and every change reaches the service. Once
// through the desktop's Eject (the agent lets go first), once by a program that does not ask
// (a lazy unmount: the agent's files stay open on the volume that went away).
TEST_F(AgentBackupTest, WhatChangedAroundAnUnmountIsFoundWhenTheVolumeIsMountedAgain) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    if (!canEject()) GTEST_SKIP() << "no detached mounts or no gdbus here";
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    const std::vector<std::pair<std::string, std::function<bool()>>> unmounts = {
        {"eject", [&] { return eject(); }},
        {"lazy", [&] { return volume.unmount(MNT_DETACH); }},
    };
    for (const auto& [way, unmount] : unmounts) {
        SCOPED_TRACE(way);
        const std::string gone = "/Docs/gone " + way, before = "/Docs/before " + way,
                          away = "/Docs/away " + way, deleted = "/Docs/deleted " + way,
                          renamed = "/Docs/renamed " + way;
        for (const auto& file : {gone, deleted, renamed}) write(at(file), file + "\n");
        ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt", gone, deleted, renamed}));

        write(at(before), "made just before the unmount\n");
        std::filesystem::remove(at(deleted));
        std::filesystem::rename(at(renamed), at(renamed + " 2"));
        ASSERT_TRUE(unmount()) << "the agent did not let go of the volume";
        write(volume.away() + "/Docs/letter.txt", "edited while away, " + way + "\n");
        write(volume.away() + away, "made while away\n");
        std::filesystem::remove(volume.away() + gone);
        ASSERT_TRUE(volume.mountAgain());
        EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt", before, away, renamed + " 2"},
                                   {gone, deleted, renamed}, std::chrono::seconds(60)));
    }
    EXPECT_EQ(stop(*agent), 0);
}

namespace {

// What one comparison of the service's store with the volume found.
struct Comparison {
    std::vector<std::string> differences;
};

// How long the soak's log is appended to: longer than the agent waits for a file to rest.
constexpr std::chrono::seconds kAppendingFor{90};

// A line appended to a file every second, on a thread of its own, for a while; the file is
// opened anew for each line (as by a logger that reopens its file), so a file moved or
// deleted meanwhile is made again where the folder still is.
class Appender {
  public:
    ~Appender() { wait(); }
    bool running() const { return running_; }
    void start(const std::filesystem::path& file, std::chrono::seconds length) {
        wait();
        running_ = true;
        thread_ = std::thread([this, file, length] {
            const auto end = std::chrono::steady_clock::now() + length;
            for (int line = 0; std::chrono::steady_clock::now() < end; ++line) {
                std::ofstream(file, std::ios::binary | std::ios::app)
                    << "line " << line << " of the log\n";
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            running_ = false;
        });
    }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The agent's wall clock, stepped as a computer's clock is set while it runs (a dual-boot
// computer's clock set right, a clock put back by hand): the agent runs under libfaketime, which
// adds the offset written in a file to every reading of the wall clock and reads the file again
// once a second. The steady clock and the dates the kernel gives files stay true, as they do when
// a real clock is set.
class SteppedClock {
  public:
    explicit SteppedClock(std::string file) : file_(std::move(file)) {
        glob_t found{};
        if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 &&
            found.gl_pathc > 0)
            library_ = found.gl_pathv[0];
        globfree(&found);
        if (available()) step(std::chrono::minutes(0));
    }
    // libfaketime removes its shared memory when a program ends cleanly, not when it is killed.
    ~SteppedClock() {
        for (const pid_t pid : started_) {
            std::error_code error;
            std::filesystem::remove("/dev/shm/faketime_shm_" + std::to_string(pid), error);
            std::filesystem::remove("/dev/shm/sem.faketime_sem_" + std::to_string(pid), error);
        }
    }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    bool available() const { return !library_.empty(); }
    std::chrono::minutes offset() const { return offset_; }
    // Written whole (by a rename), so that no reading finds it half written.
    void step(std::chrono::minutes offset) {
        offset_ = offset;
        const std::string written = file_ + ".new";
        std::ofstream(written) << (offset.count() >= 0 ? "+" : "") << offset.count() << "m\n";
        std::filesystem::rename(written, file_);
    }
    // What runs in the agent's process before the program starts: `also`, then the environment
    // that puts it under this clock (made here, before the fork, so that the child only sets it).
    std::function<void()> inChild(std::function<void()> also) const {
        auto environment = std::make_shared<std::vector<std::string>>();
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("FAKETIME", 0) != 0 &&
                text.rfind("NO_FAKE_STAT=", 0) != 0)
                environment->push_back(text);
        }
        for (const std::string& text :
             {"LD_PRELOAD=" + library_, "FAKETIME_TIMESTAMP_FILE=" + file_,
              std::string("FAKETIME_CACHE_DURATION=1"),
              std::string("FAKETIME_DONT_FAKE_MONOTONIC=1"), std::string("NO_FAKE_STAT=1")})
            environment->push_back(text);
        auto pointers = std::make_shared<std::vector<char*>>();
        for (auto& text : *environment) pointers->push_back(text.data());
        pointers->push_back(nullptr);
        return [also = std::move(also), environment, pointers] {
            if (also) also();
            environ = pointers->data();
        };
    }
    void started(pid_t pid) { started_.push_back(pid); }

  private:
    std::string file_;
    std::string library_;
    std::chrono::minutes offset_{0};
    std::vector<pid_t> started_;
};

bool isTravellingName(const std::string& path) {
    // Hidden items are never backed up, names that are not UTF-8 never sent.
    for (std::size_t start = 1; start < path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        if (path[start] == '.') return false;
        start = end + 1;
    }
    return XML::isValidXMLText(path);
}

}  // namespace

// A random mix of file operations (links and FIFOs among them) against the running agent,
// interrupted by kills, an unreachable service and unmounts of the volume (mounted again with
// its contents), after which the service's store must equal the volume byte for byte.
// STOVARI_SOAK_SEED and STOVARI_SOAK_SECONDS choose the run (scripts/soak); CI runs the default.
// STOVARI_SOAK_FILE_SYSTEM (ext4, xfs, btrfs or exfat) runs it on a disk made for it, with
// subvolumes in the selected folders on btrfs, in the place of the memory volume.
TEST_F(AgentBackupTest, ASoakOfRandomChangesLeavesTheServiceEqualToTheVolume) {
    using testsupport::ScratchDisk;
    const char* kind = std::getenv("STOVARI_SOAK_FILE_SYSTEM");
    const std::string fileSystem = kind && *kind ? kind : "memory";
    if (fileSystem != "memory") {
        const auto named = ScratchDisk::named(fileSystem);
        ASSERT_TRUE(named) << "no such file system here: " << fileSystem;
        makeDisk(*named, 2048);
        if (auto missing = disk->missing()) GTEST_SKIP() << *missing;
        ASSERT_TRUE(disk->mount()) << disk->why();
        std::filesystem::create_directories(at("/.stovari"));
    } else if (!volume.mount()) {
        GTEST_SKIP() << "mounting is not allowed here";
    }
    const bool subvolumes = disk && disk->fileSystem() == ScratchDisk::FileSystem::btrfs;
    // A FUSE program lazily unmounted may still write the disk: no second one beside it.
    const bool canUnmountLazily = !disk || disk->fileSystem() != ScratchDisk::FileSystem::exfat;
    const auto number = [](const char* name, unsigned long fallback) {
        const char* text = std::getenv(name);
        return text && *text ? std::stoul(text) : fallback;
    };
    const unsigned seed = static_cast<unsigned>(number("STOVARI_SOAK_SEED", 38));
    const auto duration = std::chrono::seconds(number("STOVARI_SOAK_SECONDS", 40));
    const bool longRun = duration >= std::chrono::minutes(5);
    const bool longerRun = duration >= std::chrono::minutes(2);
    std::cout << "soak: seed " << seed << ", " << duration.count() << " s, on " << fileSystem
              << std::endl;
    std::mt19937 random(seed);
    const auto below = [&](std::size_t bound) {
        return bound ? std::uniform_int_distribution<std::size_t>(0, bound - 1)(random) : 0;
    };
    const auto bytes = [&](std::size_t size) {
        std::string data(size, '\0');
        for (auto& byte : data) byte = static_cast<char>(below(256));
        return data;
    };
    const std::vector<std::string> names = {"a", "b c", "doc", "é", "ü x", "日記", "bad\xff", "n"};
    const std::vector<std::string> tops = {"/A", "/B"};
    for (const auto& top : tops) std::filesystem::create_directories(at(top));
    std::filesystem::create_directories(at("/out"));
    std::string said;
    if (subvolumes) {
        ASSERT_EQ(ScratchDisk::run({"btrfs", "subvolume", "create", at("/A/sub")}, &said), 0)
            << said;
    }
    // Folders made unreadable are read by the superuser's power only: the agent has none. Its
    // wall clock is stepped now and then.
    SteppedClock clock(tmp() + "/clock");
    if (!clock.available())
        std::cout << "soak: no libfaketime here (scripts/setup installs it): the agent's clock is "
                     "not stepped"
                  << std::endl;
    const auto startTheAgent = [&] {
        auto started = clock.available()
                           ? startAndConnect(clock.inChild(withoutPowerOverPermissions))
                           : startAndConnect(withoutPowerOverPermissions);
        clock.started(started->pid());
        return started;
    };
    auto agent = startTheAgent();
    // Stopped cleanly, as a logout stops it; a failure says how it ended.
    const auto stopTheAgent = [&] {
        if (const auto stopped = stop(*agent); stopped != 0) {
            const std::string log = agentLog();
            ADD_FAILURE() << "the agent ended with status " << stopped.value_or(-1)
                          << "; its log ends:\n"
                          << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
    };
    const std::string id = backUp(tops);
    ASSERT_FALSE(id.empty());
    // The volume is unmounted and mounted again only where the machine can keep its contents
    // meanwhile and the desktop's Eject can be announced.
    const bool remounting = canEject();
    if (!remounting)
        std::cout << "soak: this machine cannot keep the volume's contents while it is unmounted "
                     "(or has no gdbus): the volume stays mounted"
                  << std::endl;

    namespace fs = std::filesystem;
    const auto listed = [&](const std::vector<std::string>& roots, bool folders) {
        std::vector<fs::path> found;
        for (const auto& root : roots) {
            if (folders) found.push_back(at(root));
            std::error_code error;
            for (fs::recursive_directory_iterator entry(at(root), error), end;
                 !error && entry != end; entry.increment(error)) {
                const auto status = entry->symlink_status();
                if (folders ? fs::is_directory(status) : fs::is_regular_file(status))
                    found.push_back(entry->path());
            }
        }
        return found;
    };
    const auto pick = [&](const std::vector<fs::path>& items) -> std::optional<fs::path> {
        if (items.empty()) return std::nullopt;
        return items[below(items.size())];
    };
    const auto newName = [&] { return names[below(names.size())] + std::to_string(below(40)); };
    const auto writeNew = [&](const fs::path& file) {
        write(file, bytes(below(10) == 0 ? below(300 * 1024) : below(4096)));
    };

    std::map<std::string, int> done;
    // Every operation with the paths it touched (in the volume), for the report of a difference.
    std::vector<std::string> trace;
    const auto started = std::chrono::steady_clock::now();
    std::string touched;
    const auto touch = [&](const fs::path& path) {
        touched +=
            " '" + path.string().substr(std::min(path.string().size(), volume.path().size())) + "'";
    };
    const auto end = std::chrono::steady_clock::now() + duration;
    const auto halfway = std::chrono::steady_clock::now() + duration / 2;
    auto lastBurst = std::chrono::steady_clock::now();
    bool remounted = false;
    Appender appender;
    // A folder made unreadable stays so until then.
    std::optional<std::chrono::steady_clock::time_point> unreadableUntil;
    const auto makeReadable = [&] {
        for (const auto& folder : listed(tops, true)) {
            std::error_code error;
            if (fs::status(folder, error).permissions() == fs::perms::none)
                fs::permissions(folder, fs::perms(0755), error);
        }
        unreadableUntil.reset();
    };
    // The service answers every request with an error page (HTTP 503) until then.
    std::optional<std::chrono::steady_clock::time_point> unavailableUntil;
    auto availableSince = started;
    // The agent's clock is 2 hours ahead until then, as a dual-boot computer's clock that keeps
    // local time, and is then set right; it is also put back 15 minutes now and then, at most
    // three times (the test service's certificates are valid from an hour before they are made).
    std::optional<std::chrono::steady_clock::time_point> clockAheadUntil;
    const auto clockStepsFrom = started + duration / 4;
    bool clockStepped = false;
    const auto setClockRight = [&] {
        clock.step(clock.offset() - std::chrono::hours(2));
        clockAheadUntil.reset();
    };
    // A file that has kept its bytes for 30 s at least: no upload still waiting for it reads the
    // new ones anyway when another file of its size and date takes its place.
    const auto keptItsBytes = [](const fs::path& item) {
        std::error_code failed;
        const auto written = fs::last_write_time(item, failed);
        return !failed && fs::is_regular_file(fs::symlink_status(item, failed)) &&
               fs::file_time_type::clock::now() - written > std::chrono::seconds(30);
    };
    // A file of the same size and date as `like`, with other bytes.
    const auto writeAlike = [&](const fs::path& file, const fs::path& like) {
        std::error_code failed;
        const auto size = fs::file_size(like, failed);
        write(file, bytes(failed ? 0 : size));
        fs::last_write_time(file, fs::last_write_time(like, failed), failed);
    };
    while (std::chrono::steady_clock::now() < end) {
        const auto files = listed(tops, false);
        const auto folders = listed(tops, true);
        const auto file = pick(files);
        const auto folder = *pick(folders);
        std::error_code error;
        const std::size_t operation = below(100);
        const auto now = std::chrono::steady_clock::now();
        std::string name;
        touched.clear();
        // Shapes of change beyond files and folders coming and going (runs of 2 minutes or
        // more): hard links across folders, a folder turned into a file and back, a selected
        // folder removed and made again (also while the agent is stopped, or renamed then), and a
        // log appended to every second for longer than the agent waits for a file to rest.
        const std::size_t shape = longerRun ? below(1000) : 1000;
        if (unreadableUntil && now > *unreadableUntil) {
            name = "folder made readable again";
            makeReadable();
        } else if (unavailableUntil && now > *unavailableUntil) {
            name = "service available again";
            service.command({{"command", "clearInjections"}});
            unavailableUntil.reset();
            availableSince = now;
        } else if (clockAheadUntil && now > *clockAheadUntil) {
            name = "clock step back 2 h (set right)";
            setClockRight();
        } else if (clock.available() && !clockAheadUntil &&
                   ((shape >= 62 && shape < 64) || (!clockStepped && now > clockStepsFrom))) {
            // Changes go on meanwhile; those journalled before a step back are dated ahead of the
            // clock. The first step of a run is the dual-boot computer's.
            const bool back =
                clockStepped && below(2) && clock.offset() > -std::chrono::minutes(45);
            clockStepped = true;
            if (back) {
                name = "clock step back 15 min";
                clock.step(clock.offset() - std::chrono::minutes(15));
            } else {
                name = "clock step 2 h ahead";
                clock.step(clock.offset() + std::chrono::hours(2));
                clockAheadUntil = now + std::chrono::seconds(3 + below(28));
            }
        } else if (longRun && shape >= 995 && !unavailableUntil &&
                   now - availableSince > std::chrono::minutes(2)) {
            // Maintenance behind a load balancer, for longer than a minute.
            const std::string retryAfter = below(2) ? std::to_string(5 + below(60)) : "";
            name = retryAfter.empty() ? "service unavailable" : "service unavailable, Retry-After";
            service.inject({{"operation", "*"},
                            {"action", "status"},
                            {"status", 503},
                            {"retryAfter", retryAfter},
                            {"times", -1}});
            unavailableUntil = now + std::chrono::seconds(61 + below(90));
        } else if (shape < 15 && file) {
            name = "hard link across folders";
            const auto to = *pick(folders) / newName();
            touch(*file);
            touch(to);
            fs::create_hard_link(*file, to, error);
        } else if (shape < 30 && folders.size() > 2) {
            const auto victim = *pick(folders);
            if (victim != at("/A") && victim != at("/B")) {
                name = "folder replaced by a file";
                touch(victim);
                fs::remove_all(victim, error);
                writeNew(victim);
            } else if (file) {
                name = "file replaced by a folder";
                touch(*file);
                fs::remove(*file, error);
                fs::create_directory(*file, error);
                writeNew(*file / newName());
            }
        } else if (shape < 33) {
            name = "selected folder removed and made again";
            const auto top = at(tops[below(tops.size())]);
            touch(top);
            fs::remove_all(top, error);
            fs::create_directory(top, error);
            writeNew(fs::path(top) / newName());
        } else if (shape >= 58 && shape < 62 && !unavailableUntil) {
            // Found gone by the agent's next start (its log says so; after a burst its comparison
            // takes a while), and only then made again: made again at once, the folder would be
            // compared with its rows as it is now. Not while the service is in maintenance: the
            // agent compares a device once the service has listed it.
            const bool renamed = below(2);
            name = renamed ? "selected folder renamed while the agent is stopped"
                           : "selected folder removed while the agent is stopped";
            const auto top = at(tops[below(tops.size())]);
            const auto away = fs::path(at("/out")) / ("top" + std::to_string(below(1000)));
            touch(top);
            stopTheAgent();
            const bool held =
                sql("SELECT count(*) FROM file WHERE is_folder = 1 AND name_long = '" +
                    fs::path(top).filename().string() +
                    "' AND parent_id IN (SELECT file_id FROM file WHERE parent_id IS NULL)") == "1";
            if (renamed) {
                touch(away);
                fs::rename(top, away, error);
            } else {
                fs::remove_all(top, error);
            }
            const auto logged = agentLog().size();
            agent = startTheAgent();
            // Unless the agent held no row for it (made again too shortly before the stop to
            // have been seen): then there is nothing to let go of.
            if (held) {
                EXPECT_TRUE(runMainLoopUntil(
                    [&] {
                        return agentLog().find("deleted from the backup: " + top + "\n", logged) !=
                               std::string::npos;
                    },
                    std::chrono::seconds(180)))
                    << "the agent did not find " << top << " gone";
            }
            fs::create_directory(top, error);
            writeNew(fs::path(top) / newName());
        } else if (shape >= 62 && shape < 77 && folders.size() > 3) {
            // Two items trade places in one step (renameat2 with RENAME_EXCHANGE), half the
            // time of one size and date (two files, or a file of one name in two folders), which
            // only the exchange itself tells apart. The file that keeps its bytes is one that
            // has not changed for a while, so that no upload still waiting reads the new ones
            // anyway.
            const bool ofFolders = below(2);
            const bool alike = below(2);
            std::vector<fs::path> candidates, old;
            for (const auto& item : ofFolders ? folders : files) {
                if (item == at("/A") || item == at("/B")) continue;
                candidates.push_back(item);
                if (!ofFolders && keptItsBytes(item)) old.push_back(item);
            }
            const auto one = pick(alike && !ofFolders ? old : candidates), other = pick(candidates);
            const auto nested = [](const fs::path& outer, const fs::path& inner) {
                return inner.string().rfind(outer.string() + "/", 0) == 0;
            };
            if (one && other && *one != *other && !nested(*one, *other) && !nested(*other, *one)) {
                name = ofFolders ? "exchange of two folders" : "exchange of two files";
                if (alike) name += " of one size and date";
                touch(*one);
                touch(*other);
                if (alike) {
                    fs::path first = *one, second = *other;
                    if (ofFolders) {
                        std::vector<fs::path> inside;
                        for (const auto& entry : fs::directory_iterator(*one, error)) {
                            if (keptItsBytes(entry.path())) inside.push_back(entry.path());
                        }
                        first = inside.empty() ? *one / "alike" : *pick(inside);
                        second = *other / first.filename();
                        if (inside.empty()) writeNew(first);
                    }
                    writeAlike(second, first);
                }
                renameat2(AT_FDCWD, one->c_str(), AT_FDCWD, other->c_str(), RENAME_EXCHANGE);
            }
        } else if (shape >= 77 && shape < 92) {
            // An item arrives from outside the selection ("/out", which nothing watches) onto a
            // backed-up path: a file moved over a file, or a file or a folder exchanged in one
            // step with one in "/out", half the time of one size and date (for folders, a file
            // of one name in both, and in a subfolder of one name in both), which only the
            // arrival itself tells apart. Of the two moves only the half in the selection is
            // seen.
            const bool ofFolders = below(2), alike = below(2), exchanged = ofFolders || below(2);
            std::vector<fs::path> candidates;
            for (const auto& item : ofFolders ? folders : files) {
                if (item == at("/A") || item == at("/B")) continue;
                if (ofFolders || !alike || keptItsBytes(item)) candidates.push_back(item);
            }
            if (const auto target = pick(candidates)) {
                name = std::string(exchanged ? "exchange of a " : "move over a ") +
                       (ofFolders ? "folder" : "file") + " with one from outside the selection";
                if (alike) name += " of one size and date";
                const auto outside = fs::path(at("/out")) / ("in" + std::to_string(below(1000)));
                touch(*target);
                touch(outside);
                fs::remove_all(outside, error);
                if (!ofFolders) {
                    if (alike)
                        writeAlike(outside, *target);
                    else
                        writeNew(outside);
                } else {
                    fs::create_directory(outside, error);
                    writeNew(outside / newName());
                    for (const auto& entry : fs::directory_iterator(*target, error)) {
                        if (!alike) break;
                        const auto& item = entry.path();
                        if (keptItsBytes(item)) {
                            writeAlike(outside / item.filename(), item);
                        } else if (fs::is_directory(fs::symlink_status(item, error))) {
                            fs::create_directory(outside / item.filename(), error);
                            for (const auto& deeper : fs::directory_iterator(item, error))
                                if (keptItsBytes(deeper.path()))
                                    writeAlike(outside / item.filename() / deeper.path().filename(),
                                               deeper.path());
                        }
                    }
                }
                if (exchanged)
                    renameat2(AT_FDCWD, target->c_str(), AT_FDCWD, outside.c_str(),
                              RENAME_EXCHANGE);
                else
                    fs::rename(outside, *target, error);
            }
        } else if (shape >= 92 && shape < 95 && !unreadableUntil) {
            // A selected folder exchanged in one step with its sibling that is not selected, as
            // a current and a previous copy are swapped: it stays selected at its path, which
            // holds the other copy now. The sibling is made the first time, with a file of one
            // name, size and date as one of the folder's where there is one.
            name = "selected folder exchanged with its sibling";
            const auto top = fs::path(at(tops[below(tops.size())]));
            const auto sibling = fs::path(top.string() + ".prev");
            touch(top);
            touch(sibling);
            if (!fs::exists(fs::symlink_status(sibling, error))) {
                fs::create_directory(sibling, error);
                writeNew(sibling / newName());
                for (const auto& entry : fs::directory_iterator(top, error)) {
                    if (!keptItsBytes(entry.path())) continue;
                    writeAlike(sibling / entry.path().filename(), entry.path());
                    break;
                }
            }
            renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, sibling.c_str(), RENAME_EXCHANGE);
        } else if (shape >= 95 && shape < 100 && file) {
            // An edit in place that keeps the file's size and date (a photo tag editor that
            // keeps the file's date, `touch -r` after an edit) while the agent is stopped: only
            // the change time, which no program sets back, tells of it.
            name = "edit keeping size and date while the agent is stopped";
            touch(*file);
            stopTheAgent();
            struct stat facts {};
            if (lstat(file->c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size > 0) {
                std::fstream(*file, std::ios::binary | std::ios::in | std::ios::out)
                    << bytes(static_cast<std::size_t>(facts.st_size));
                const timespec dates[2] = {facts.st_atim, facts.st_mtim};
                utimensat(AT_FDCWD, file->c_str(), dates, 0);
            }
            agent = startTheAgent();
        } else if (shape < 40 && !appender.running()) {
            name = "a log appended to every second";
            const auto log = folder / (newName() + ".log");
            touch(log);
            appender.start(log, kAppendingFor);
        } else if (shape < 46 && !unreadableUntil && folder != at("/A") && folder != at("/B")) {
            // Changed meanwhile where the agent cannot look, by the superuser.
            name = "folder made unreadable";
            touch(folder);
            fs::permissions(folder, fs::perms::none, error);
            unreadableUntil = now + std::chrono::seconds(1 + below(30));
        } else if (shape < 52 && subvolumes) {
            name = "subvolume made";
            const auto made = folder / newName();
            touch(made);
            if (ScratchDisk::run({"btrfs", "subvolume", "create", made}) == 0)
                writeNew(made / newName());
        } else if (shape < 58 && subvolumes) {
            // Of a subvolume of the selected folders, into another folder of theirs.
            std::vector<fs::path> ofTheirs;
            for (const auto& candidate : folders) {
                struct stat facts {};
                if (lstat(candidate.c_str(), &facts) == 0 && facts.st_ino == 256)
                    ofTheirs.push_back(candidate);
            }
            if (const auto source = pick(ofTheirs)) {
                name = "snapshot of a subvolume";
                const auto made = folder / newName();
                touch(*source);
                touch(made);
                ScratchDisk::run({"btrfs", "subvolume", "snapshot", *source, made});
            }
        } else if (remounting && (operation == 98 || (!remounted && now > halfway))) {
            // Changes made just before must survive the unmount: through the desktop's Eject,
            // or lazily by a program that does not ask (the agent's files stay open).
            remounted = true;
            writeNew(folder / newName());
            if (file)
                std::ofstream(*file, std::ios::binary | std::ios::app) << bytes(below(99) + 1);
            const bool lazy = below(2) && canUnmountLazily;
            name = lazy ? "lazy unmount and mount again" : "eject and mount again";
            const bool unmounted = lazy ? unmountVolume(MNT_DETACH) : eject();
            EXPECT_TRUE(unmounted) << "the agent did not let go of the volume";
            if (!unmounted) break;
            // Now and then a file made while away, as on another computer.
            if (below(2) && !disk)
                writeNew(fs::path(volume.away() + folder.string().substr(volume.path().size())) /
                         newName());
            std::this_thread::sleep_for(std::chrono::milliseconds(500 + below(2500)));
            EXPECT_TRUE(mountVolumeAgain());
        } else if (operation < 20) {
            name = "create";
            const auto made = folder / newName();
            touch(made);
            writeNew(made);
        } else if (operation < 28 && file) {
            name = "append";
            touch(*file);
            std::ofstream(*file, std::ios::binary | std::ios::app) << bytes(below(2048) + 1);
        } else if (operation < 34 && file) {
            name = "overwrite in place";
            touch(*file);
            const auto size = fs::file_size(*file, error);
            std::fstream(*file, std::ios::binary | std::ios::in | std::ios::out)
                << bytes(error ? 0 : size);
        } else if (operation < 38 && file) {
            name = "truncate";
            touch(*file);
            const auto size = fs::file_size(*file, error);
            fs::resize_file(*file, error ? 0 : below(size + 1), error);
        } else if (operation < 48 && file) {
            name = "save by rename";
            const auto temporary = file->parent_path() / (file->filename().string() + ".tmp");
            touch(*file);
            writeNew(temporary);
            fs::rename(temporary, *file, error);
        } else if (operation < 56 && file) {
            name = "rename";
            const auto to = file->parent_path() / newName();
            touch(*file);
            touch(to);
            fs::rename(*file, to, error);
        } else if (operation < 62 && file) {
            name = "move between selected folders";
            const auto to = *pick(folders) / file->filename();
            touch(*file);
            touch(to);
            fs::rename(*file, to, error);
        } else if (operation < 66 && file) {
            name = "move out";
            touch(*file);
            fs::rename(*file, fs::path(at("/out")) / file->filename(), error);
        } else if (operation < 71) {
            name = "move in";
            const auto outside = pick(listed({"/out"}, false));
            if (outside) touch(folder / outside->filename());
            if (outside)
                fs::rename(*outside, folder / outside->filename(), error);
            else
                writeNew(fs::path(at("/out")) / newName());
        } else if (operation < 79 && file) {
            name = "delete";
            touch(*file);
            fs::remove(*file, error);
        } else if (operation < 85) {
            name = "mkdir";
            const std::string inside = folder.string().substr(volume.path().size());
            if (std::count(inside.begin(), inside.end(), '/') < 3) {
                const auto made = folder / newName(), written = folder / newName();
                touch(made);
                touch(written);
                fs::create_directory(made, error);
                writeNew(written);
            }
        } else if (operation < 88) {
            name = "rmdir of a tree";
            if (folders.size() > 2) {
                const auto victim = *pick(folders);
                if (victim != at("/A") && victim != at("/B")) {
                    touch(victim);
                    fs::remove_all(victim, error);
                }
            }
        } else if (operation < 91) {
            name = "move a folder between selected folders";
            if (folders.size() > 2) {
                const auto moved = *pick(folders);
                const auto into = at(tops[below(2)]);
                const auto to = fs::path(into) / (moved.filename().string() + "m");
                if (moved != at("/A") && moved != at("/B") && into.rfind(moved.string(), 0) != 0) {
                    touch(moved);
                    touch(to);
                    fs::rename(moved, to, error);
                }
            }
        } else if (operation < 94 && file) {
            if (below(2)) {
                name = "link";
                fs::create_symlink(file->filename(), file->parent_path() / (newName() + ".lnk"),
                                   error);
            } else {
                name = "FIFO";
                mkfifo((file->parent_path() / (newName() + ".fifo")).c_str(), 0600);
            }
        } else if (operation < 96) {
            name = "kill -9 and restart";
            agent->signal(SIGKILL);
            agent->waitForExit();
            agent = startTheAgent();
        } else if (operation < 98) {
            if (unavailableUntil) continue;
            name = "service unreachable for 3 s";
            service.inject({{"operation", "*"}, {"action", "drop"}, {"times", -1}});
            std::this_thread::sleep_for(std::chrono::seconds(3));
            service.command({{"command", "clearInjections"}});
        } else if (longRun &&
                   std::chrono::steady_clock::now() - lastBurst > std::chrono::minutes(5)) {
            // Gone again soon after: the point is the overflow, not thousands of uploads.
            name = "a burst past the kernel's queue";
            lastBurst = std::chrono::steady_clock::now();
            agent->signal(SIGSTOP);
            const auto burst = folder / ("burst" + std::to_string(below(1000)));
            fs::create_directory(burst, error);
            for (int i = 0; i < 6000; ++i) write(burst / ("f" + std::to_string(i)), "x");
            agent->signal(SIGCONT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            fs::remove_all(burst, error);
        } else {
            continue;
        }
        if (name.empty()) continue;
        ++done[name];
        trace.push_back(
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()) +
            " ms " + name + touched + (error ? " (" + error.message() + ")" : ""));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + below(150)));
    }
    if (unreadableUntil) makeReadable();
    if (unavailableUntil) service.command({{"command", "clearInjections"}});
    if (clockAheadUntil) {
        setClockRight();
        ++done["clock step back 2 h (set right)"];
    }
    appender.wait();
    for (const auto& [operation, count] : done)
        std::cout << "soak: " << count << " × " << operation << std::endl;

    // The regular files of the selected folders that can travel, against the service's files:
    // the sizes first, then the checksums the service makes where it keeps the files; nothing is
    // downloaded.
    const auto compare = [&] {
        Comparison result;
        std::map<std::string, fs::path> expected;
        for (const auto& file : listed(tops, false)) {
            const auto path = file.string().substr(volume.path().size());
            if (isTravellingName(path)) expected[path] = file;
        }
        std::set<std::string> links;
        for (const auto& top : tops) {
            std::error_code error;
            for (fs::recursive_directory_iterator entry(at(top), error), last;
                 !error && entry != last; entry.increment(error))
                if (fs::is_symlink(entry->symlink_status()))
                    links.insert(entry->path().string().substr(volume.path().size()));
        }
        auto files = service.command({{"command", "state"},
                                      {"clientId", clientIdAtService()},
                                      {"checksums", true}})["devices"][id]["files"];
        for (const auto& [path, info] : files.items()) {
            if (info.value("folder", false) || links.count(path)) continue;
            const auto wanted = expected.find(path);
            std::error_code error;
            if (wanted == expected.end())
                result.differences.push_back("only at the service: " + path);
            else if (info.value("size", std::uintmax_t(0)) !=
                         fs::file_size(wanted->second, error) ||
                     info.value("md5", "") != platform::files::md5OfFile(wanted->second))
                result.differences.push_back("other bytes at the service: " + path);
        }
        for (const auto& [path, data] : expected)
            if (!files.contains(path))
                result.differences.push_back("missing at the service: " + path);
        return result;
    };
    // The service is compared with the volume whenever the agent's journal is empty (the agent
    // has settled, for now), and at the end in any case.
    using Seconds = std::chrono::duration<double>;
    const auto operationsEnded = std::chrono::steady_clock::now();
    const auto since = [&](std::chrono::steady_clock::time_point from) {
        return Seconds(std::chrono::steady_clock::now() - from).count();
    };
    std::optional<double> settled;
    bool journalEmpty = false;
    Comparison last;
    std::size_t comparisons = 0;
    double comparing = 0, lastComparison = 0;
    const auto compareTimed = [&] {
        const auto start = std::chrono::steady_clock::now();
        last = compare();
        lastComparison = since(start);
        comparing += lastComparison;
        ++comparisons;
    };
    runMainLoopUntil(
        [&] {
            const bool empty = sql("SELECT count(*) FROM eventjournal") == "0";
            if (empty && !journalEmpty) settled = since(operationsEnded);
            journalEmpty = empty;
            if (!empty) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return false;
            }
            compareTimed();
            return last.differences.empty();
        },
        // Well within the time the soak script gives the run beyond its duration (1800 s), and
        // short enough in the default run that what was left is printed before the test
        // runner's limit of 300 s ends the test.
        std::clamp<std::chrono::seconds>(duration, std::chrono::seconds(180),
                                         std::chrono::seconds(600)));
    if (!journalEmpty || !last.differences.empty() || comparisons == 0) compareTimed();
    const double equalAfter = since(operationsEnded);
    std::cout << std::fixed << std::setprecision(1);
    if (settled && journalEmpty)
        std::cout << "soak: the agent settled (its journal empty) " << *settled
                  << " s after the last operation" << std::endl;
    else
        std::cout << "soak: the agent had not settled " << equalAfter
                  << " s after the last operation" << std::endl;
    std::cout << "soak: comparisons with the service: " << comparisons << ", " << comparing
              << " s in all, the last " << lastComparison << " s; the comparing ended "
              << equalAfter << " s after the last operation" << std::endl;
    std::cout << std::defaultfloat;
    for (const auto& difference : last.differences)
        std::cout << "soak: " << difference << std::endl;
    std::cout << "soak: " << last.differences.size() << " differences" << std::endl;
    if (!last.differences.empty()) {
        // What the agent still meant to do: a difference with a row waiting is slowness, one
        // without is a change the agent lost.
        std::cout << "soak: the journal (type|retries|rows):\n"
                  << sql("SELECT event_type, retry_count, count(*) FROM eventjournal GROUP BY "
                         "event_type, retry_count")
                  << "soak: differing paths with a row in the journal:\n";
        for (const auto& difference : last.differences) {
            const auto path = difference.substr(difference.find(": ") + 2);
            std::string quoted;
            for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            std::cout << sql(
                "SELECT event_type, retry_count, path, original_path FROM "
                "eventjournal WHERE path = '" +
                quoted + "' OR original_path = '" + quoted + "'");
        }
        // And what the service was asked about each differing path or a folder above it.
        static const std::regex pathElement("<(?:\\w+:)?(path|newPath|filePath)>([^<]*)<");
        for (const auto& difference : last.differences) {
            const auto path = difference.substr(difference.find(": ") + 2);
            // A text naming the path itself or a folder above it.
            const auto isPathOrAbove = [&](const std::string& text) {
                return text == path || path.rfind(text + "/", 0) == 0;
            };
            std::cout << "soak: requests about " << path << ":\n";
            for (const auto& request : service.requests()) {
                std::string mentioned;
                bool about = false;
                const std::string body = request.value("body", request.value("bodyHead", ""));
                for (std::sregex_iterator match(body.begin(), body.end(), pathElement), none;
                     match != none; ++match) {
                    const std::string text = (*match)[2];
                    mentioned += " " + text;
                    about = about || isPathOrAbove(text);
                }
                if (about)
                    std::cout << "\t" << request.value("time", "") << " "
                              << request.value("operation", "") << " "
                              << request.value("status", nlohmann::json()).dump() << " "
                              << request.value("injected", "") << mentioned << "\n";
            }
            // The operations that named the path or a folder above it, and every operation
            // from 3 s before the first of them to 15 s after the last.
            const auto concerns = [&](const std::string& step) {
                for (auto open = step.find('\''); open != std::string::npos;) {
                    const auto close = step.find('\'', open + 1);
                    if (close == std::string::npos) break;
                    const std::string text = step.substr(open + 1, close - open - 1);
                    if (isPathOrAbove(text)) return true;
                    open = step.find('\'', close + 1);
                }
                return false;
            };
            long firstAt = -1, lastAt = -1;
            for (const auto& step : trace)
                if (concerns(step)) {
                    if (firstAt < 0) firstAt = std::stol(step);
                    lastAt = std::stol(step);
                }
            std::cout << "soak: operations around those on " << path
                      << " or a folder above it (marked *):\n";
            for (const auto& step : trace) {
                const long when = std::stol(step);
                if (firstAt >= 0 && when >= firstAt - 3000 && when <= lastAt + 15000)
                    std::cout << (concerns(step) ? "\t* " : "\t  ") << step << "\n";
            }
            std::cout << "soak: the agent's log about " << path << ":\n";
            std::istringstream log(agentLog());
            const std::string name = path.substr(path.rfind('/') + 1);
            for (std::string line; std::getline(log, line);)
                if (line.find(name) != std::string::npos) std::cout << "\t" << line << "\n";
        }
    }
    EXPECT_TRUE(last.differences.empty());
    EXPECT_EQ(stop(*agent), 0);
}

// A large file rewritten in place by many writes over a few seconds travels once, after the
// writes have settled: one signature and one transaction, none begun and dropped on the way.
// STOVARI_LARGE_EDIT_MIB=256 measures a larger file (the time from the end of the writes to the
// commit, against the first upload's in the same run).
TEST_F(AgentBackupTest, ALargeFileEditedInPlaceTravelsOnceItHasSettled) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(at("/Video"));
    const size_t size = largeEditMegabytes() * 1024 * 1024;
    write(at("/film.part"), testsupport::randomText(size, 71));
    std::filesystem::rename(at("/film.part"), at("/Video/film.bin"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Video"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Video/film.bin"}, {}, std::chrono::seconds(900)));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    const size_t since = service.requests().size();
    const std::string piece = testsupport::randomText(1024 * 1024, 72);
    {
        std::fstream file(at("/Video/film.bin"), std::ios::in | std::ios::out | std::ios::binary);
        for (size_t offset = 0; offset < size; offset += 2 * piece.size()) {
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            file.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const auto written = std::chrono::system_clock::now();
    size_t mostRows = 0;
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            mostRows = std::max<size_t>(mostRows,
                                        std::stoul("0" + sql("SELECT count(*) FROM eventjournal")));
            return !requestsSince(since, {"commitTransaction"}).empty() &&
                   sql("SELECT count(*) FROM eventjournal") == "0";
        },
        std::chrono::seconds(900)));
    EXPECT_TRUE(serviceFollows(id, {"/Video/film.bin"}, {}, std::chrono::seconds(300)));
    // When the service logged a request, in seconds since the epoch.
    const auto loggedAt = [](const nlohmann::json& request) {
        std::tm parts{};
        double seconds = 0;
        std::sscanf(request.value("time", "").c_str(), "%d-%d-%dT%d:%d:%lf", &parts.tm_year,
                    &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &seconds);
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        return static_cast<double>(timegm(&parts)) + seconds;
    };
    const auto firstUpload = requestsSince(0, {"readRsyncHash", "commitTransaction"});
    const auto edit = requestsSince(since, {"commitTransaction"});
    if (firstUpload.size() >= 2 && !edit.empty()) {
        const double first = loggedAt(firstUpload[1]) - loggedAt(firstUpload[0]);
        const double after = loggedAt(edit.back()) -
                             std::chrono::duration<double>(written.time_since_epoch()).count();
        std::cout << "edit in place of " << largeEditMegabytes() << " MiB: committed " << after
                  << " s after the writes ended, " << after / first << " × the first upload's "
                  << first << " s" << std::endl;
    }
    std::cout << "edit in place: at most " << mostRows << " journal rows, "
              << requestsSince(since, {"readRsyncHash"}).size() << " signatures, "
              << requestsSince(since, {"createTransaction"}).size() << " transactions, "
              << requestsSince(since, {"commitTransaction"}).size() << " commits" << std::endl;
    EXPECT_EQ(requestsSince(since, {"createTransaction"}).size(), 1u);
    EXPECT_EQ(requestsSince(since, {"readRsyncHash"}).size(), 1u);
    EXPECT_EQ(stop(*agent), 0);
}

namespace {

using testsupport::ScratchDisk;
using FileSystem = ScratchDisk::FileSystem;

// The backup on a real file system as people plug it in: a disk made for the test, in the place
// of the memory volume.
class AgentOnRealDiskTest : public AgentBackupTest, public testing::WithParamInterface<FileSystem> {
  protected:
    AgentOnRealDiskTest() { makeDisk(GetParam()); }

    // The stick ejected, changed on another computer (the disk mounted elsewhere) by `change`,
    // given the mount point there, and plugged in again; a fatal failure where a step failed.
    void changeOnAnotherComputer(const std::function<bool(const std::string&)>& change) {
        ASSERT_TRUE(eject()) << "the agent did not let go of the volume: " << disk->why();
        char elsewhere[] = "/tmp/stovari-elsewhere-XXXXXX";
        ASSERT_TRUE(mkdtemp(elsewhere));
        ASSERT_EQ(ScratchDisk::run({"mount", disk->device(), elsewhere}), 0);
        const bool changed = change(elsewhere);
        ASSERT_EQ(ScratchDisk::run({"umount", elsewhere}), 0);
        rmdir(elsewhere);
        ASSERT_TRUE(changed);
        ASSERT_TRUE(disk->mountAgain()) << disk->why();
    }
};

std::string nameOfParameter(const testing::TestParamInfo<FileSystem>& info) {
    return ScratchDisk::nameOf(info.param);
}

#define MAKE_DISK_OR_SKIP()                                           \
    do {                                                              \
        if (auto missing = disk->missing()) GTEST_SKIP() << *missing; \
        ASSERT_TRUE(disk->mount()) << disk->why();                    \
        std::filesystem::create_directories(at("/.stovari"));         \
    } while (false)

class EjectedAndMountedAgain : public AgentOnRealDiskTest {};

// A stick pulled out and plugged back in within the minute (a loose cable, a dock): what is
// edited and added afterwards reaches the service.
TEST_P(EjectedAndMountedAgain, IsWatchedAgain) {
    MAKE_DISK_OR_SKIP();
    if (access("/usr/bin/gdbus", X_OK) != 0) GTEST_SKIP() << "no gdbus here";
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}));

    ASSERT_TRUE(eject()) << "the agent did not let go of the volume: " << disk->why();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(disk->mountAgain()) << disk->why();
    ASSERT_TRUE(settled(id, "/Docs/back.txt"));

    write(at("/Docs/letter.txt"), "edited after the volume came back\n");
    write(at("/Docs/new.txt"), "made after the volume came back\n");
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/new.txt", "/Docs/back.txt"}, {},
                               std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, EjectedAndMountedAgain,
                         testing::Values(FileSystem::ext4, FileSystem::xfs, FileSystem::btrfs,
                                         FileSystem::exfat),
                         nameOfParameter);

class OnBtrfs : public AgentOnRealDiskTest {};

// Subvolumes and snapshots below a selected folder belong to the volume: edits in them reach
// the service as any other.
TEST_P(OnBtrfs, SubvolumesAndSnapshotsInsideASelectedFolderAreFollowed) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Sel"));
    write(at("/Sel/top.txt"), "top\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Sel/top.txt"}));

    std::string said;
    ASSERT_EQ(ScratchDisk::run({"btrfs", "subvolume", "create", at("/Sel/Projects")}, &said), 0)
        << said;
    write(at("/Sel/Projects/plan.txt"), "made with the subvolume\n");
    ASSERT_TRUE(serviceFollows(id, {"/Sel/Projects/plan.txt"}));
    ASSERT_EQ(
        ScratchDisk::run(
            {"btrfs", "subvolume", "snapshot", at("/Sel/Projects"), at("/Sel/Snapshot")}, &said),
        0)
        << said;
    ASSERT_TRUE(settled(id, "/Sel/settled.txt"));

    write(at("/Sel/Projects/plan.txt"), "edited later\n");
    write(at("/Sel/Projects/later.txt"), "made later\n");
    write(at("/Sel/Snapshot/plan.txt"), "the snapshot edited\n");
    EXPECT_TRUE(serviceFollows(id,
                               {"/Sel/Projects/plan.txt", "/Sel/Projects/later.txt",
                                "/Sel/Snapshot/plan.txt", "/Sel/top.txt"},
                               {}, std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

// A btrfs mounted through a subvolume only (as distributions mount / and /home) is a volume.
TEST_P(OnBtrfs, AVolumeMountedThroughASubvolumeIsBackedUp) {
    if (auto missing = disk->missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(disk->mount()) << disk->why();
    std::string said;
    ASSERT_EQ(ScratchDisk::run({"btrfs", "subvolume", "create", at("/@home")}, &said), 0) << said;
    std::filesystem::create_directories(at("/@home/.stovari"));
    std::filesystem::create_directories(at("/@home/Docs"));
    write(at("/@home/Docs/letter.txt"), "in the subvolume\n");
    ASSERT_TRUE(disk->unmount()) << disk->why();
    disk->setOptions("subvol=@home");
    ASSERT_TRUE(disk->mountAgain()) << disk->why();

    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty()) << "the subvolume's mount is not listed as a volume";
    ASSERT_TRUE(settled(id, "/Docs/settled.txt"));
    write(at("/Docs/letter.txt"), "edited\n");
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/settled.txt"}, {},
                               std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnBtrfs, testing::Values(FileSystem::btrfs), nameOfParameter);

// Two sticks at once: the test's disk and a second one, each at a folder named "Backup Disk"
// (the volume's name, as a desktop mounts two sticks of one label side by side).
class TwoSticks : public AgentOnRealDiskTest {
  protected:
    TwoSticks() : second(GetParam(), home() + "/Second/Backup Disk") {}

    // The device list's entry for the volume at `mountPoint` once `condition` holds for it.
    std::shared_ptr<STVDeviceWithBackupInfo> entryOf(
        const std::string& mountPoint,
        const std::function<bool(const STVDeviceWithBackupInfo&)>& condition) {
        std::shared_ptr<STVDeviceWithBackupInfo> entry;
        runMainLoopUntil([&] {
            entry = agent_testing::entryAt(result("deviceList"), mountPoint);
            return entry && condition(*entry);
        });
        return entry && condition(*entry) ? entry : nullptr;
    }
    static bool listed(const STVDeviceWithBackupInfo&) { return true; }
    static bool backedUp(const STVDeviceWithBackupInfo& entry) {
        return entry.backupEnabled() &&
               entry.device()->localID().value_or("").rfind("device-", 0) == 0;
    }
    // Enables the volume at `mountPoint` with this folder selected, as the settings window does.
    bool enableAt(const std::string& mountPoint, const std::string& localId,
                  const std::string& folder) {
        return apply(localId, node(mountPoint, 2, false, {node(mountPoint + folder, 0, true)}),
                     true);
    }
    // Enables the volume at `mountPoint`; its id at the service once it is backed up, or "".
    std::string backUpAt(const std::string& mountPoint, const std::string& folder) {
        auto entry = entryOf(mountPoint, listed);
        if (!entry || !enableAt(mountPoint, *entry->device()->localID(), folder)) return "";
        entry = entryOf(mountPoint, backedUp);
        return entry ? *entry->device()->localID() : "";
    }
    bool waitingForTheUser() {
        return runMainLoopUntil([&] {
            auto reply = call("deviceConfiguringStatusAndIDOfCurrentDevice");
            return reply.ok() && !reply.values.empty() &&
                   (reply.values[0].asInteger().value_or(0) & 8) != 0;
        });
    }

    testsupport::ScratchDisk second;
};

class ACopyOfTheStick : public TwoSticks {};

// A stick copied block by block (dd: the same file system, the same database) and plugged in
// beside the original: the copy is a volume of its own, not backed up until the user enables
// it, when it gets a device of its own. Each side's files reach only its own device, and the
// original can still be ejected.
TEST_P(ACopyOfTheStick, IsAVolumeOfItsOwn) {
    MAKE_DISK_OR_SKIP();
    if (access("/usr/bin/gdbus", X_OK) != 0) GTEST_SKIP() << "no gdbus here";
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    write(at("/Docs/same.txt"), "before the copy\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/same.txt"}));

    // Copied while the original is away, as a stick is copied.
    ASSERT_TRUE(eject()) << disk->why();
    ASSERT_TRUE(second.makeUnmounted()) << second.why();
    std::string said;
    ASSERT_EQ(ScratchDisk::run({"dd", "if=" + disk->device(), "of=" + second.device(), "bs=4M",
                                "conv=fsync", "status=none"},
                               &said),
              0)
        << said;
    ASSERT_TRUE(disk->mountAgain()) << disk->why();
    ASSERT_TRUE(settled(id, "/Docs/back.txt"));
    ASSERT_TRUE(second.mountAgain()) << second.why();
    const std::string copy = second.path();

    auto copyEntry = entryOf(copy, listed);
    ASSERT_TRUE(copyEntry) << "the copy is not listed";
    EXPECT_NE(copyEntry->device()->localID(), id);
    EXPECT_FALSE(copyEntry->backupEnabled());
    auto original = entryOf(volume.path(), listed);
    ASSERT_TRUE(original) << "the original is no longer listed";
    EXPECT_EQ(original->device()->localID(), id);
    EXPECT_TRUE(original->backupEnabled());
    EXPECT_TRUE(logSays("[WARN] The volume at " + copy +
                        " holds the same database as the volume at " + volume.path()));

    write(at("/Docs/letter.txt"), "edited on the original\n");
    write(copy + "/Docs/letter.txt", "edited on the copy\n");
    write(copy + "/Docs/copy.txt", "made on the copy\n");
    std::filesystem::remove(copy + "/Docs/same.txt");
    ASSERT_TRUE(settled(id, "/Docs/settled.txt"));
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/same.txt", "/Docs/back.txt"},
                               {"/Docs/copy.txt"}));

    const std::string copyId = backUpAt(copy, "/Docs");
    ASSERT_FALSE(copyId.empty()) << "the copy was not registered";
    EXPECT_NE(copyId, id);
    EXPECT_TRUE(serviceFollowsVolumeAt(copy, copyId, {"/Docs/letter.txt", "/Docs/copy.txt"},
                                       {"/Docs/same.txt", "/Docs/back.txt"}));
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/same.txt"}, {"/Docs/copy.txt"}));

    // The agent lets go of the original when it is ejected; the copy goes on.
    ASSERT_TRUE(eject()) << "the agent did not let go of the original: " << disk->why();
    write(copy + "/Docs/later.txt", "made once the original was away\n");
    EXPECT_TRUE(serviceFollowsVolumeAt(copy, copyId, {"/Docs/letter.txt", "/Docs/later.txt"},
                                       {"/Docs/same.txt"}, std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ACopyOfTheStick, testing::Values(FileSystem::ext4),
                         nameOfParameter);

// A disk that loses its last writes comes back with its older database: a stick or card that
// ignored cache flushes and was pulled out, a virtual machine's disk rolled back, here a disk
// image written back while the agent was stopped. The disk and its table agree, so only the
// service can tell what changed since. What the disk lost may be the only copy left: the service
// keeps it as it is, and gets what the disk has that it lacks.
class ADiskImageWrittenBack : public AgentOnRealDiskTest {
  protected:
    // A small disk: it is copied whole, twice.
    ADiskImageWrittenBack() { makeDisk(GetParam(), 128); }

    // The disk's blocks to the file, or back. A disk unmounted here may live on in another
    // mount namespace (a program on the machine that copied the mount table while it was
    // mounted): its blocks are written out first, and a device the kernel still counts as
    // mounted, which refuses writes, is tried again for a few seconds.
    static bool copyBlocks(const std::string& from, const std::string& to, std::string& said) {
        ScratchDisk::run({"sync"}, &said);
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (ScratchDisk::run(
                    {"dd", "if=" + from, "of=" + to, "bs=4M", "conv=fsync", "status=none"},
                    &said) == 0)
                return true;
        }
        return false;
    }
    // What differs between the service's items below `top` and those of the volume at
    // `mountPoint`, sorted: a folder or file of the disk missing there, a file with other bytes
    // there, an item only there.
    std::vector<std::string> differencesBelow(const std::string& mountPoint,
                                              const std::string& deviceId, const std::string& top) {
        namespace fs = std::filesystem;
        std::vector<std::string> differences;
        auto files = service.command({{"command", "state"},
                                      {"clientId", clientIdAtService()},
                                      {"checksums", true}})["devices"][deviceId]["files"];
        std::set<std::string> onDisk;
        for (fs::recursive_directory_iterator entry(mountPoint + top), last; entry != last;
             ++entry) {
            const auto path = entry->path().string().substr(mountPoint.size());
            onDisk.insert(path);
            const bool folder = entry->is_directory();
            if (!files.contains(path) || files[path].value("folder", false) != folder)
                differences.push_back("missing at the service: " + path);
            else if (!folder &&
                     files[path].value("md5", "") != platform::files::md5OfFile(entry->path()))
                differences.push_back("other bytes at the service: " + path);
        }
        for (const auto& [path, info] : files.items())
            if (path.rfind(top + "/", 0) == 0 && !onDisk.count(path))
                differences.push_back("only at the service: " + path);
        std::sort(differences.begin(), differences.end());
        return differences;
    }
    // Until the service's items below /Docs differ from the disk's just so.
    bool serviceDiffersJustSo(const std::string& mountPoint, const std::string& deviceId,
                              const std::vector<std::string>& expected,
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::vector<std::string> differences;
        const bool met = runMainLoopUntil(
            [&] {
                return (differences = differencesBelow(mountPoint, deviceId, "/Docs")) == expected;
            },
            limit);
        EXPECT_TRUE(met) << testing::PrintToString(differences);
        return met;
    }
    // The service's copies of these files are these bytes.
    void serviceHolds(const std::string& deviceId,
                      const std::map<std::string, std::string>& contents) {
        for (const auto& [path, bytes] : contents) EXPECT_EQ(stored(deviceId, path), bytes) << path;
    }
};

// What the disk lost stays at the service (a new file, a renamed one, a new folder, an edit), and
// stays there after the next start; what the disk has goes there (a file deleted or renamed since
// is sent again). The user's own edit of such a file later is sent as usual.
TEST_P(ADiskImageWrittenBack, KeepsAtTheServiceWhatTheDiskLost) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Docs/Sub"));
    write(at("/Docs/kept.txt"), "kept\n");
    write(at("/Docs/edited.txt"), "before the image\n");
    write(at("/Docs/deleted.txt"), "deleted after the image\n");
    write(at("/Docs/renamed.txt"), "renamed after the image\n");
    write(at("/Docs/Sub/inner.txt"), "in a folder deleted after the image\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/kept.txt", "/Docs/edited.txt", "/Docs/deleted.txt",
                                    "/Docs/renamed.txt", "/Docs/Sub/inner.txt"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    // The image, taken while nothing runs.
    ASSERT_EQ(stop(*agent), 0);
    ASSERT_TRUE(unmountVolume()) << disk->why();
    testing_support::TemporaryFolder images;
    const std::string image = images.path() + "/disk.img";
    std::string said;
    ASSERT_TRUE(copyBlocks(disk->device(), image, said)) << said;
    ASSERT_TRUE(mountVolumeAgain()) << disk->why();

    // Changes the service is told of: an edit of the same size, a new file, a deletion, a
    // rename, a folder deleted, a folder made.
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Docs/settled.txt"));
    write(at("/Docs/edited.txt"), "after  the image\n");
    write(at("/Docs/new.txt"), "made after the image\n");
    std::filesystem::remove(at("/Docs/deleted.txt"));
    std::filesystem::rename(at("/Docs/renamed.txt"), at("/Docs/renamed 2.txt"));
    std::filesystem::remove_all(at("/Docs/Sub"));
    std::filesystem::create_directories(at("/Docs/Made"));
    write(at("/Docs/Made/made.txt"), "in a folder made after the image\n");
    ASSERT_TRUE(serviceFollows(
        id, {"/Docs/edited.txt", "/Docs/new.txt", "/Docs/renamed 2.txt", "/Docs/Made/made.txt"},
        {"/Docs/deleted.txt", "/Docs/renamed.txt", "/Docs/Sub"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    ASSERT_EQ(stop(*agent), 0);

    // The disk goes back to the image, with its database.
    ASSERT_TRUE(unmountVolume()) << disk->why();
    ASSERT_TRUE(copyBlocks(image, disk->device(), said)) << said;
    ASSERT_TRUE(mountVolumeAgain()) << disk->why();
    agent = startAndConnect();
    const std::vector<std::string> keptAtTheService = {
        "only at the service: /Docs/Made",        "only at the service: /Docs/Made/made.txt",
        "only at the service: /Docs/new.txt",     "only at the service: /Docs/renamed 2.txt",
        "only at the service: /Docs/settled.txt", "other bytes at the service: /Docs/edited.txt",
    };
    serviceDiffersJustSo(volume.path(), id, keptAtTheService);
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    serviceHolds(id, {{"/Docs/edited.txt", "after  the image\n"},
                      {"/Docs/new.txt", "made after the image\n"},
                      {"/Docs/renamed 2.txt", "renamed after the image\n"},
                      {"/Docs/Made/made.txt", "in a folder made after the image\n"}});
    EXPECT_TRUE(logSays("[INFO] The database of the volume at " + volume.path() +
                        " is older than what the service confirmed"));
    EXPECT_TRUE(logSays("[WARN] The volume at " + volume.path() +
                        " lost in /Docs what the service still holds: no longer on the disk: "
                        "\"Made\", \"new.txt\", \"renamed 2.txt\", \"settled.txt\"; only in an "
                        "older version on the disk: \"edited.txt\"."));
    EXPECT_TRUE(volumeEntry([&](const STVDeviceWithBackupInfo& entry) {
        return entry.backupEnabled() && entry.device()->localID() == id;
    }));

    // The next start leaves them there; the user's own edit goes as usual.
    ASSERT_EQ(stop(*agent), 0);
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Docs/later.txt"));
    serviceDiffersJustSo(volume.path(), id, keptAtTheService, std::chrono::seconds(5));
    write(at("/Docs/edited.txt"), "edited by the user\n");
    EXPECT_TRUE(serviceFollows(id, {"/Docs/edited.txt"}));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ADiskImageWrittenBack, testing::Values(FileSystem::ext4),
                         nameOfParameter);

// A spare copy of a stick (dd: the same file system, the same database) plugged in while the
// original is away cannot be told from the original, whose later changes the service holds:
// they stay there, and the copy's files go there beside them.
class ASpareCopyOfTheStick : public ADiskImageWrittenBack {
  protected:
    ASpareCopyOfTheStick() : copy(GetParam(), home() + "/Second/Backup Disk", 128) {}
    testsupport::ScratchDisk copy;
};

TEST_P(ASpareCopyOfTheStick, PluggedWhileTheOriginalIsAwayKeepsTheOriginalsNewerFiles) {
    MAKE_DISK_OR_SKIP();
    if (access("/usr/bin/gdbus", X_OK) != 0) GTEST_SKIP() << "no gdbus here";
    // The second disk made before the agent runs, which would look at it once mounted.
    ASSERT_TRUE(copy.mount()) << copy.why();
    ASSERT_TRUE(copy.unmount()) << copy.why();
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    write(at("/Docs/old name.txt"), "renamed on the original\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt", "/Docs/old name.txt"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    // Copied while the original is away, as a stick is copied.
    ASSERT_TRUE(eject()) << disk->why();
    std::string said;
    ASSERT_TRUE(copyBlocks(disk->device(), copy.device(), said)) << said;

    // The original goes on, and its changes reach the service.
    ASSERT_TRUE(disk->mountAgain()) << disk->why();
    ASSERT_TRUE(settled(id, "/Docs/back.txt"));
    write(at("/Docs/letter.txt"), "edited on the original\n");
    write(at("/Docs/new.txt"), "made on the original\n");
    std::filesystem::rename(at("/Docs/old name.txt"), at("/Docs/new name.txt"));
    std::filesystem::create_directories(at("/Docs/Made"));
    write(at("/Docs/Made/made.txt"), "in a folder made on the original\n");
    ASSERT_TRUE(serviceFollows(
        id, {"/Docs/letter.txt", "/Docs/new.txt", "/Docs/new name.txt", "/Docs/Made/made.txt"},
        {"/Docs/old name.txt"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    // The original away, the copy plugged in alone.
    ASSERT_TRUE(eject()) << disk->why();
    ASSERT_TRUE(copy.mountAgain()) << copy.why();
    serviceDiffersJustSo(
        copy.path(), id,
        {"only at the service: /Docs/Made", "only at the service: /Docs/Made/made.txt",
         "only at the service: /Docs/back.txt", "only at the service: /Docs/new name.txt",
         "only at the service: /Docs/new.txt", "other bytes at the service: /Docs/letter.txt"});
    const auto copysJournal = device_testing::databaseOn(copy.path(), accountId_);
    EXPECT_TRUE(runMainLoopUntil([&] {
        return captureOutput({"sqlite3", "-batch", "-cmd", ".timeout 10000", copysJournal,
                              "SELECT count(*) FROM eventjournal"}) == "0";
    }));
    serviceHolds(id, {{"/Docs/letter.txt", "edited on the original\n"},
                      {"/Docs/new.txt", "made on the original\n"},
                      {"/Docs/new name.txt", "renamed on the original\n"},
                      {"/Docs/old name.txt", "renamed on the original\n"},
                      {"/Docs/Made/made.txt", "in a folder made on the original\n"}});
    EXPECT_TRUE(logSays("[WARN] The volume at " + copy.path() + " lost in /Docs"));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ASpareCopyOfTheStick, testing::Values(FileSystem::ext4),
                         nameOfParameter);

class SticksOfOneName : public TwoSticks {};

// Two different sticks of one name. The first one's registration is lost on its way (the
// service never answers) and the user dismisses the error; the second is registered; when the
// first is enabled again it gets a device of its own, never the second one's.
TEST_P(SticksOfOneName, AnInterruptedRegistrationNeverTakesTheOtherSticksDevice) {
    MAKE_DISK_OR_SKIP();
    if (auto missing = second.missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(second.mount()) << second.why();
    const std::string other = second.path();
    std::filesystem::create_directories(other + "/.stovari");
    for (const auto& [root, content] :
         {std::pair<std::string, std::string>{volume.path(), "first"}, {other, "second"}}) {
        std::filesystem::create_directories(root + "/Docs");
        write(root + "/Docs/same.txt", "the " + content + " stick's\n");
        write(root + "/Docs/" + content + ".txt", content + "\n");
    }
    auto agent = startAndConnect();
    logInToAccountOfItsOwn(accountId_);
    auto first = entryOf(volume.path(), listed);
    auto next = entryOf(other, listed);
    ASSERT_TRUE(first && next);
    ASSERT_EQ(first->device()->lastKnownName(), next->device()->lastKnownName());

    service.command({{"command", "inject"}, {"operation", "setDevice"}, {"action", "drop"}});
    ASSERT_TRUE(enableAt(volume.path(), *first->device()->localID(), "/Docs"));
    ASSERT_TRUE(waitingForTheUser()) << "the lost registration was not reported";
    ASSERT_EQ(injected("setDevice", "drop"), 1u);
    ASSERT_TRUE(call("cancelUserAction").ok());

    const std::string nextId = backUpAt(other, "/Docs");
    ASSERT_FALSE(nextId.empty());
    ASSERT_TRUE(serviceFollowsVolumeAt(other, nextId, {"/Docs/same.txt", "/Docs/second.txt"}));

    const std::string firstId = backUpAt(volume.path(), "/Docs");
    ASSERT_FALSE(firstId.empty());
    EXPECT_NE(firstId, nextId) << "the first stick took the second one's device";
    EXPECT_TRUE(
        serviceFollows(firstId, {"/Docs/same.txt", "/Docs/first.txt"}, {"/Docs/second.txt"}));
    EXPECT_TRUE(serviceFollowsVolumeAt(other, nextId, {"/Docs/same.txt", "/Docs/second.txt"},
                                       {"/Docs/first.txt"}));
    EXPECT_EQ(device_testing::sqlite3(device_testing::databaseOn(other, accountId_),
                                      "SELECT device_id FROM device"),
              nextId);
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SticksOfOneName, testing::Values(FileSystem::ext4),
                         nameOfParameter);

class DatabaseFolderRemoved : public AgentOnRealDiskTest {};

// The volume's database folder removed while the agent runs (by the user or a cleaning tool):
// the backup goes on with the device's own database, written back in its place, and after a
// restart the volume is still that one device at the service.
TEST_P(DatabaseFolderRemoved, TheBackupGoesOnAsTheSameDevice) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/kept.txt"), "kept\n");
    write(at("/Docs/edited.txt"), "draft\n");
    write(at("/Docs/deleted.txt"), "to go\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/kept.txt", "/Docs/edited.txt", "/Docs/deleted.txt"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    std::filesystem::remove_all(at("/.stovari"));
    write(at("/Docs/edited.txt"), "final\n");
    write(at("/Docs/new.txt"), "made after the folder went\n");
    std::filesystem::remove(at("/Docs/deleted.txt"));
    EXPECT_TRUE(serviceFollows(id, {"/Docs/kept.txt", "/Docs/edited.txt", "/Docs/new.txt"},
                               {"/Docs/deleted.txt"}, std::chrono::seconds(90)));
    EXPECT_TRUE(logSays("(`" + at("/.stovari") + "' removed?)"));
    EXPECT_TRUE(std::filesystem::exists(database()));
    ASSERT_EQ(stop(*agent), 0);

    agent = startAndConnect();
    EXPECT_TRUE(volumeEntry([&](const STVDeviceWithBackupInfo& entry) {
        return entry.backupEnabled() && entry.device()->localID() == id;
    }));
    write(at("/Docs/after the restart.txt"), "later\n");
    EXPECT_TRUE(serviceFollows(id, {"/Docs/after the restart.txt", "/Docs/new.txt"},
                               {"/Docs/deleted.txt"}));
    EXPECT_EQ(device_testing::serviceDevices(service, clientIdAtService()).size(), 1u);
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DatabaseFolderRemoved,
                         testing::Values(FileSystem::ext4, FileSystem::btrfs), nameOfParameter);

class DatabaseFolderRemovedWhereTheAgentCannotMakeIt : public AgentOnRealDiskTest {};

// Where the agent may not make the folder again, the device rests with a WARN naming it, and
// goes on once the user has made the folder.
TEST_P(DatabaseFolderRemovedWhereTheAgentCannotMakeIt, GoesOnOnceTheUserMadeIt) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/letter.txt"), "draft\n");
    auto agent = startAndConnect(withoutPowerOverPermissions);
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}));

    ASSERT_EQ(chmod(volume.path().c_str(), 0555), 0);
    std::filesystem::remove_all(at("/.stovari"));
    write(at("/Docs/letter.txt"), "final\n");
    EXPECT_TRUE(logSays("`" + at("/.stovari") + "' cannot be made (Permission denied)"));
    ASSERT_EQ(chmod(volume.path().c_str(), 0755), 0);
    std::filesystem::create_directories(at("/.stovari"));
    EXPECT_TRUE(serviceFollows(id, {"/Docs/letter.txt"}, {}, std::chrono::seconds(150)));
    EXPECT_TRUE(std::filesystem::exists(database()));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DatabaseFolderRemovedWhereTheAgentCannotMakeIt,
                         testing::Values(FileSystem::ext4), nameOfParameter);

class DatedPast2262 : public AgentOnRealDiskTest {};

// A file dated after April 2262, where 64 bits of nanoseconds end (ext4 keeps dates to 2446;
// damaged archives and clocks make them): the database and the service hold its date, and a
// restart sends nothing of it again.
TEST_P(DatedPast2262, KeepsItsDateAndIsNotSentAgain) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Docs"));
    write(at("/Docs/future.txt"), "from a damaged archive\n");
    constexpr time_t k2446 = 15'032'385'535;  // 2446-05-10 22:38:55 UTC
    const timespec times[2] = {{0, UTIME_OMIT}, {k2446, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("/Docs/future.txt").c_str(), times, 0), 0);
    auto agent = startAndConnect();
    const std::string id = backUp({"/Docs"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Docs/future.txt"}));
    const auto dateAtService = [&] {
        return device_testing::serviceDevices(service,
                                              clientIdAtService())[id]["files"]["/Docs/future.txt"]
            .value("modifyTime", "");
    };
    EXPECT_EQ(dateAtService(), "2446-05-10T22:38:55");
    EXPECT_EQ(sql("SELECT modify_date FROM file WHERE name_long = 'future.txt'"),
              "2446-05-10 22:38:55.0000000");
    ASSERT_EQ(stop(*agent), 0);

    const size_t since = service.requests().size();
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Docs/settled.txt"));
    for (const auto& request : requestsSince(
             since, {"writeFile", "createTransaction", "readRsyncHash", "setFileModifyTime"}))
        EXPECT_EQ(request.value("body", "").find("future.txt"), std::string::npos)
            << request.dump();
    EXPECT_EQ(dateAtService(), "2446-05-10T22:38:55");
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DatedPast2262, testing::Values(FileSystem::ext4),
                         nameOfParameter);

class MountInsideASelectedFolder : public AgentOnRealDiskTest {};

// Another file system mounted inside a selected folder is not followed (said in the log), and
// one whose program never answers does not hold the backup of what is around it.
TEST_P(MountInsideASelectedFolder, IsNotFollowedAndHoldsNothing) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Sel/Other"));
    write(at("/Sel/a.txt"), "before the mounts\n");
    agent_testing::MemoryVolume other(at("/Sel/Other"));
    ASSERT_TRUE(other.mount());
    write(at("/Sel/Other/elsewhere.txt"), "on another file system\n");
    pid_t stalling = -1;
#ifdef STOVARI_STALLING_FUSE
    if (access("/dev/fuse", R_OK | W_OK) == 0) {
        std::filesystem::create_directories(at("/Sel/Stuck"));
        std::fflush(nullptr);
        stalling = fork();
        if (stalling == 0) {
            const std::string point = at("/Sel/Stuck");
            execl(STOVARI_STALLING_FUSE, STOVARI_STALLING_FUSE, "-f", "-o", "allow_other",
                  point.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(runMainLoopUntil([&] { return ScratchDisk::isMountedAt(at("/Sel/Stuck")); }));
    }
#endif
    if (stalling < 0) std::cout << "no FUSE program here: the stalled mount is left out\n";
    const auto endStalling = [&] {
        if (stalling <= 0) return;
        kill(stalling, SIGKILL);
        waitpid(stalling, nullptr, 0);
        umount2(at("/Sel/Stuck").c_str(), MNT_DETACH);
        stalling = -1;
    };

    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    EXPECT_FALSE(id.empty());
    if (!id.empty()) {
        write(at("/Sel/z after the mounts.txt"), "after the mounts\n");
        EXPECT_TRUE(serviceFollows(id, {"/Sel/a.txt", "/Sel/z after the mounts.txt"},
                                   {"/Sel/Other/elsewhere.txt", "/Sel/Stuck/f"}));
        write(at("/Sel/a.txt"), "edited\n");
        write(at("/Sel/Other/later.txt"), "on another file system, later\n");
        EXPECT_TRUE(serviceFollows(id, {"/Sel/a.txt"},
                                   {"/Sel/Other/elsewhere.txt", "/Sel/Other/later.txt"}));
        EXPECT_TRUE(logSays("another file system is mounted there: " + at("/Sel/Other")));
    }
    endStalling();
    EXPECT_EQ(stop(*agent), 0);
}

// An upload waiting in the journal when another file system was mounted on its way (its row
// written before the mount appeared) reads nothing across that mount: the file there is not the
// volume's.
TEST_P(MountInsideASelectedFolder, AnUploadWaitingSinceBeforeTheMountDoesNotReadAcrossIt) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Sel/Other"));
    write(at("/Sel/a.txt"), "before the mount\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Sel/a.txt"}));

    // The service out of reach: the upload waits in the journal.
    service.inject({{"operation", "*"}, {"action", "drop"}, {"times", -1}});
    write(at("/Sel/Other/late.txt"), "on the volume, soon hidden by the mount\n");
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(*) FROM eventjournal WHERE path = '/Sel/Other/late.txt'") != "0";
    }));
    agent_testing::MemoryVolume other(at("/Sel/Other"));
    ASSERT_TRUE(other.mount());
    write(at("/Sel/Other/late.txt"), "on another file system\n");
    service.command({{"command", "clearInjections"}});

    write(at("/Sel/z after the mount.txt"), "after the mount\n");
    EXPECT_TRUE(
        serviceFollows(id, {"/Sel/a.txt", "/Sel/z after the mount.txt"}, {"/Sel/Other/late.txt"}));
    EXPECT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    EXPECT_FALSE(stored(id, "/Sel/Other/late.txt"));
    EXPECT_TRUE(logSays("another file system is mounted there: " + at("/Sel/Other")));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MountInsideASelectedFolder,
                         testing::Values(FileSystem::ext4, FileSystem::btrfs), nameOfParameter);

// Another file system mounted on a selected folder (a data disk or a stick mounted on a folder the
// user selected, a bind mount) or on a folder on its way, there when the agent starts or mounted
// while it runs and the selection then changed: it is not backed up, the folder's own files stay at
// the service, and the agent holds nothing on the mount, which unmounts at once (not lazily). Once
// it has gone the folder's own files are followed again.
TEST_F(AgentBackupTest, AMountOnASelectedFolderIsHeldByNothingAndTheFolderIsFollowedOnceItGoes) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    enum class Kind { Memory, Bind };
    enum class When { BeforeTheStart, WhileRunning };
    const struct {
        std::string folder;
        Kind kind;
        When when;
        // Where the other file system is mounted: the folder itself, or a folder on its way.
        std::string mountPoint;
    } cases[] = {
        {"/Memory", Kind::Memory, When::BeforeTheStart, "/Memory"},
        {"/Bound", Kind::Bind, When::BeforeTheStart, "/Bound"},
        {"/Running", Kind::Memory, When::WhileRunning, "/Running"},
        {"/Parent/Inner", Kind::Memory, When::BeforeTheStart, "/Parent"},
    };
    std::vector<std::string> folders = {"/Kept"}, own;
    std::filesystem::create_directories(at("/Kept"));
    for (const auto& c : cases) {
        folders.push_back(c.folder);
        std::filesystem::create_directories(at(c.folder));
        write(at(c.folder + "/own.txt"), "the folder's own\n");
        own.push_back(c.folder + "/own.txt");
    }
    std::vector<std::unique_ptr<agent_testing::MemoryVolume>> memories;
    std::vector<std::string> bound;
    const auto unmountLeftovers = [&] {
        for (const auto& point : bound) umount2(point.c_str(), MNT_DETACH);
        bound.clear();
        memories.clear();
    };
    const auto mountOn = [&](const std::string& folder, Kind kind) {
        if (kind == Kind::Memory) {
            memories.push_back(std::make_unique<agent_testing::MemoryVolume>(at(folder)));
            return memories.back()->mount();
        }
        const std::string elsewhere = home() + "/Elsewhere" + folder;
        std::filesystem::create_directories(elsewhere);
        if (::mount(elsewhere.c_str(), at(folder).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        bound.push_back(at(folder));
        return true;
    };
    auto agent = startAndConnect();
    const std::string id = backUp(folders);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, own));

    ASSERT_EQ(stop(*agent), 0);
    for (const auto& c : cases) {
        if (c.when == When::BeforeTheStart) {
            ASSERT_TRUE(mountOn(c.mountPoint, c.kind)) << c.mountPoint;
        }
    }
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Kept/started.txt"));
    for (const auto& c : cases) {
        if (c.when == When::WhileRunning) {
            ASSERT_TRUE(mountOn(c.mountPoint, c.kind)) << c.mountPoint;
        }
    }
    std::vector<std::string> over;
    for (const auto& c : cases) {
        std::filesystem::create_directories(at(c.folder));
        write(at(c.folder + "/over.txt"), "on the other file system\n");
        over.push_back(c.folder + "/over.txt");
    }
    // A new selection sets every selected folder up again, the covered ones too.
    std::filesystem::create_directories(at("/Later"));
    folders.push_back("/Later");
    ASSERT_TRUE(select(id, folders));
    ASSERT_TRUE(settled(id, "/Later/selected.txt"));
    EXPECT_TRUE(serviceFollows(id, {}, over));
    for (const auto& path : own) EXPECT_TRUE(stored(id, path)) << path;
    for (const auto& c : cases)
        EXPECT_TRUE(logSays("another file system is mounted there: " + at(c.mountPoint)))
            << c.mountPoint;

    for (const auto& c : cases)
        EXPECT_EQ(umount2(at(c.mountPoint).c_str(), 0), 0)
            << c.mountPoint << ": " << strerror(errno);
    unmountLeftovers();
    std::vector<std::string> followed;
    for (const auto& c : cases) {
        write(at(c.folder + "/own.txt"), "the folder's own, edited once the mount went\n");
        write(at(c.folder + "/after.txt"), "made once the mount went\n");
        followed.insert(followed.end(), {c.folder + "/own.txt", c.folder + "/after.txt"});
    }
    EXPECT_TRUE(serviceFollows(id, followed, over, std::chrono::seconds(60)))
        << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    EXPECT_EQ(stop(*agent), 0);
}

#ifdef STOVARI_STALLING_FUSE
// The volume served by the stalling FUSE program in its "--reads" mode, from a folder beside
// the volume's place (with the folder "/Sel"): "stalls" files' reads are held until SIGUSR1, and
// after SIGUSR2 the look-ups and opens of "quiet" files too. Unmounted and removed when it goes.
class StallingVolume {
  public:
    explicit StallingVolume(const std::string& point) : point_(point), served_(point + "-served") {
        std::filesystem::create_directories(served_ + "/.stovari");
        std::filesystem::create_directories(served_ + "/Sel");
        std::filesystem::create_directories(point_);
        std::fflush(nullptr);
        program_ = fork();
        if (program_ == 0) {
            execl(STOVARI_STALLING_FUSE, STOVARI_STALLING_FUSE, "--reads", served_.c_str(), "-f",
                  "-o", "allow_other,fsname=stovari-test", point_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~StallingVolume() {
        if (program_ > 0) {
            kill(program_, SIGKILL);
            waitpid(program_, nullptr, 0);
        }
        umount2(point_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(served_, ignored);
        std::filesystem::remove(served_ + ".stalled", ignored);
    }
    bool started() const { return program_ > 0; }
    // True once the program held a call.
    bool holdsACall() const { return std::filesystem::exists(served_ + ".stalled"); }
    void goQuiet() const { kill(program_, SIGUSR2); }
    void answerAgain() const { kill(program_, SIGUSR1); }

  private:
    std::string point_, served_;
    pid_t program_ = -1;
};
#endif

// The volume served by the stalling FUSE program, with a read limit of 2 s (a minute by
// default). Skipped where FUSE cannot be mounted.
class OnAStallingVolume : public AgentBackupTest {
  protected:
#ifdef STOVARI_STALLING_FUSE
    void SetUp() override {
        AgentBackupTest::SetUp();
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "a FUSE volume needs root and /dev/fuse";
        ASSERT_TRUE(setSeconds(BoundedRead::kLimitKey, 2));
        stalling.emplace(volume.path());
        ASSERT_TRUE(stalling->started());
        ASSERT_TRUE(runMainLoopUntil([&] { return ScratchDisk::isMountedAt(volume.path()); }));
    }
    void TearDown() override {
        stalling.reset();
        AgentBackupTest::TearDown();
    }
    std::optional<StallingVolume> stalling;
#else
    void SetUp() override {
        GTEST_SKIP() << "no FUSE program here";
    }
#endif
};

// A volume whose file system never answers the reads of one file (a FUSE program, a share whose
// server went away): its upload is given up after the read limit (2 s here, a minute by
// default) with a WARN naming the file, the files behind it reach the service, and it is sent
// once its file system answers again.
TEST_F(OnAStallingVolume, AFileWhoseReadNeverEndsHoldsUpNoFileBehindIt) {
#ifdef STOVARI_STALLING_FUSE
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    write(at("/Sel/stalls.bin"), "its reads are never answered\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    write(at("/Sel/after.txt"), "behind the stalled file\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/after.txt"}, {}, std::chrono::seconds(60)));
    const std::string warning =
        "[WARN] A read of " + at("/Sel/stalls.bin") + " took longer than 2 s";
    EXPECT_TRUE(runMainLoopUntil([&] { return agentLog().find(warning) != std::string::npos; }));

    // The file system answers again: the file is tried again and sent.
    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/stalls.bin", "/Sel/after.txt"}));
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// A volume that stops answering even the look-ups and opens of the file being uploaded (a network
// or FUSE volume gone quiet) once its reading is done, while the service prepares its transaction:
// the steps between the chunks look at the file by its path, and must not hold the agent with
// it. The upload rests after the limit (2 s here) with a WARN naming the file, the files behind
// it go on, and it is sent once the volume answers again.
TEST_F(OnAStallingVolume, AFileWhoseVolumeGoesQuietMidUploadHoldsUpNoFileBehindIt) {
#ifdef STOVARI_STALLING_FUSE
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    // The transaction's answer is held 3 s: the volume goes quiet meanwhile, after the file was
    // read and before its first chunk.
    service.inject({{"operation", "createTransaction"}, {"action", "delay"}, {"delayMs", 3000}});
    const size_t before = service.requests().size();
    write(at("/Sel/quiet.bin"), testsupport::randomText(256 * 1024, 73));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return !requestsSince(before, {"createTransaction"}).empty(); }));
    stalling->goQuiet();
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    write(at("/Sel/after.txt"), "behind the quiet file\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/after.txt"}, {}, std::chrono::seconds(60)));
    const std::string warning =
        "[WARN] A read of " + at("/Sel/quiet.bin") + " took longer than 2 s";
    EXPECT_TRUE(runMainLoopUntil([&] { return agentLog().find(warning) != std::string::npos; }))
        << agentLog();

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/quiet.bin", "/Sel/after.txt"}));
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// A volume gone quiet under one file (its look-ups never answered) holds up only that file. Its
// upload rests after the limit (2 s here); the journal's next look at the file, once the row has
// rested, is given up as the upload's read was, with no read of the database open across it: new
// files of that volume still reach the service, and a large file of another volume, uploading
// meanwhile, goes without a failed try. The file is sent once its volume answers again.
TEST_F(OnAStallingVolume, AFileThatStopsAnsweringHoldsUpNothingElseOfItsVolumeNorOfAnother) {
#ifdef STOVARI_STALLING_FUSE
    agent_testing::MemoryVolume other(home() + "/Other Disk", 64);
    ASSERT_TRUE(other.mount());
    std::filesystem::create_directories(other.path() + "/Sel");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    std::string otherId;
    const auto otherEntry = [&] {
        return agent_testing::entryAt(result("deviceList"), other.path());
    };
    ASSERT_TRUE(runMainLoopUntil([&] { return otherEntry() != nullptr; }));
    ASSERT_TRUE(apply(*otherEntry()->device()->localID(),
                      node(other.path(), 2, false, {node(other.path() + "/Sel", 0, true)}), true));
    ASSERT_TRUE(runMainLoopUntil([&] {
        const auto entry = otherEntry();
        if (!entry || !entry->backupEnabled()) return false;
        otherId = entry->device()->localID().value_or("");
        return otherId.rfind("device-", 0) == 0;
    }));

    // As in the test above: the volume goes quiet after the file was read, before its first chunk.
    service.inject({{"operation", "createTransaction"}, {"action", "delay"}, {"delayMs", 3000}});
    const size_t before = service.requests().size();
    write(at("/Sel/quiet.bin"), testsupport::randomText(256 * 1024, 79));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return !requestsSince(before, {"createTransaction"}).empty(); }));
    stalling->goQuiet();
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    const std::string warning =
        "[WARN] A read of " + at("/Sel/quiet.bin") + " took longer than 2 s";
    ASSERT_TRUE(runMainLoopUntil([&] { return agentLog().find(warning) != std::string::npos; }));
    // The row rests its 5 s and the journal looks at the file again.
    std::this_thread::sleep_for(std::chrono::seconds(8));

    write(at("/Sel/later.txt"), "made while the other file is held\n");
    write(other.path() + "/Sel/large.bin", testsupport::randomText(30 * 1024 * 1024, 80));
    EXPECT_TRUE(serviceFollows(id, {"/Sel/later.txt"}, {}, std::chrono::seconds(60)));
    EXPECT_TRUE(serviceFollowsVolumeAt(other.path(), otherId, {"/Sel/large.bin"}));
    EXPECT_EQ(agentLog().find("FileHasDisappeared"), std::string::npos);
    // Nothing waited for the database's lock meanwhile.
    EXPECT_EQ(agentLog().find("could not be written to the event journal"), std::string::npos);

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/quiet.bin", "/Sel/later.txt"}));
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// A volume gone quiet under a file before any upload of it began: the journal's first look at
// the file, once its row has rested, is waited for only a moment, however long the read limit
// (two minutes here). The row rests, new files of that volume still reach the service within a
// minute, and the file is sent once its volume answers again.
TEST_F(OnAStallingVolume, AFileGoneQuietBeforeItsFirstUploadHoldsUpNoOtherFileOfItsVolume) {
#ifdef STOVARI_STALLING_FUSE
    ASSERT_TRUE(setSeconds(BoundedRead::kLimitKey, 120));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    write(at("/Sel/quiet.bin"), "gone quiet before its first upload\n");
    // Journalled once its events are let go (after 1 s); quiet before its row has rested 5 s.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stalling->goQuiet();
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));

    write(at("/Sel/later.txt"), "made while the other file is held\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/later.txt"}, {}, std::chrono::seconds(60)));

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/quiet.bin", "/Sel/later.txt"}));
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// A file whose look-ups never answer when the agent starts (its volume gone quiet under it)
// holds up only its folder's comparison: the scanner's listing of that folder rests after the
// limit (2 s here) with a WARN naming the folder, and is tried again later; the other folders
// are compared, and new files of the volume, beside the quiet file and below, reach the service.
// The quiet file is never taken for deleted, and its edit made while the agent was stopped is
// sent once it answers again.
TEST_F(OnAStallingVolume, AFolderWhoseFileStopsAnsweringRestsAndNothingElseOfItsVolumeWaits) {
#ifdef STOVARI_STALLING_FUSE
    std::filesystem::create_directories(at("/Sel/Sub"));
    write(at("/Sel/quiet.txt"), "first\n");
    write(at("/Sel/Sub/kept.txt"), "kept\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Sel/quiet.txt", "/Sel/Sub/kept.txt"}));
    EXPECT_EQ(stop(*agent), 0);

    // Edited while the agent was stopped: only the comparison at the start can find it.
    write(at("/Sel/quiet.txt"), "edited while the agent was stopped\n");
    write(at("/Sel/Sub/kept.txt"), "kept, edited while the agent was stopped\n");
    stalling->goQuiet();
    const size_t before = service.requests().size();
    agent = startAndConnect();
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    write(at("/Sel/beside.txt"), "beside the quiet file\n");
    std::filesystem::create_directories(at("/Sel/New"));
    write(at("/Sel/New/below.txt"), "in a new folder\n");
    write(at("/Sel/Sub/later.txt"), "in another folder\n");
    EXPECT_TRUE(serviceFollows(
        id, {"/Sel/beside.txt", "/Sel/New/below.txt", "/Sel/Sub/later.txt", "/Sel/Sub/kept.txt"},
        {}, std::chrono::seconds(60)));
    EXPECT_TRUE(logSays("[WARN] A read of " + at("/Sel") + " took longer than 2 s"));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());
    EXPECT_TRUE(device_testing::serviceDevices(service, clientIdAtService())[id]["files"].contains(
        "/Sel/quiet.txt"));

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/quiet.txt", "/Sel/beside.txt"}));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// A file whose volume goes quiet right after it was written: the monitor's look at it, for the
// write's event, rests after the limit (2 s here) with a WARN naming the file, and its folder is
// tested again until it answers. Meanwhile new files of the volume, beside it and below, reach
// the service; nothing of it is taken for deleted, and its new content is sent once it answers.
TEST_F(OnAStallingVolume, AFileThatGoesQuietRightAfterItsWriteHoldsUpNothingElseOfItsVolume) {
#ifdef STOVARI_STALLING_FUSE
    std::filesystem::create_directories(at("/Sel/Sub"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    write(at("/Sel/quiet.txt"), "first\n");
    ASSERT_TRUE(serviceFollows(id, {"/Sel/quiet.txt"}));
    const size_t before = service.requests().size();

    // Its event waits a second in the agent's queue: the volume is quiet when it is looked at.
    write(at("/Sel/quiet.txt"), "written just before its volume went quiet\n");
    stalling->goQuiet();
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    write(at("/Sel/beside.txt"), "beside the quiet file\n");
    write(at("/Sel/Sub/below.txt"), "in another folder\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/beside.txt", "/Sel/Sub/below.txt"}, {},
                               std::chrono::seconds(60)));
    EXPECT_TRUE(logSays("[WARN] A read of " + at("/Sel/quiet.txt") + " took longer than 2 s"));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/quiet.txt", "/Sel/beside.txt", "/Sel/Sub/below.txt"}));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// A file known under two names (hard links), one of which goes quiet: a write through the other
// name changes both, and the look at the quiet name rests after the limit (2 s here), with a
// WARN naming it, rather than holding the device's file-watcher thread with its write
// transaction open. The write and new files of the volume reach the service meanwhile, nothing
// is taken for deleted, and the quiet name's content is sent once it answers.
TEST_F(OnAStallingVolume, AnOtherNameOfAChangedFileThatStopsAnsweringHoldsUpNothingElse) {
#ifdef STOVARI_STALLING_FUSE
    std::filesystem::create_directories(at("/Sel/Sub"));
    write(at("/Sel/linked.txt"), "first\n");
    std::filesystem::create_hard_link(at("/Sel/linked.txt"), at("/Sel/quiet.txt"));
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Sel/linked.txt", "/Sel/quiet.txt"}));
    const size_t before = service.requests().size();

    stalling->goQuiet();
    write(at("/Sel/linked.txt"), "written through the name that answers\n");
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    write(at("/Sel/beside.txt"), "beside the quiet name\n");
    write(at("/Sel/Sub/below.txt"), "in another folder\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/linked.txt", "/Sel/beside.txt", "/Sel/Sub/below.txt"}, {},
                               std::chrono::seconds(60)));
    EXPECT_TRUE(logSays("[WARN] A read of " + at("/Sel/quiet.txt") + " took longer than 2 s"));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, {"/Sel/quiet.txt", "/Sel/linked.txt", "/Sel/beside.txt"}));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// Files whose volume goes quiet right after they were written, at the default limit of a minute:
// the bound is the volume's, not each file's. The first look past the limit makes the volume
// "quiet since ..." (one WARN), and the looks at the other quiet files were made beside it, not
// one limit after another: a healthy file written meanwhile reaches the service within about
// one limit (it took one limit a quiet file before). The quiet files are sent once they answer.
TEST_F(OnAStallingVolume, QuietFilesCostTheirVolumeOneLimitNotOneEach) {
#ifdef STOVARI_STALLING_FUSE
    const auto limit = std::chrono::seconds(BoundedRead::kLimit);
    ASSERT_TRUE(setSeconds(BoundedRead::kLimitKey, limit.count()));
    const std::vector<std::string> quiet = {"/Sel/quiet-1.txt", "/Sel/quiet-2.txt",
                                            "/Sel/quiet-3.txt"};
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    for (const auto& path : quiet) write(at(path), "first\n");
    ASSERT_TRUE(serviceFollows(id, quiet));
    const size_t before = service.requests().size();

    // Their events wait a second in the agent's queue: the volume is quiet when they are looked at.
    for (const auto& path : quiet) write(at(path), "written just before its volume went quiet\n");
    stalling->goQuiet();
    write(at("/Sel/healthy.txt"), "written while the others are quiet\n");
    const auto written = std::chrono::steady_clock::now();
    // Expected, not asserted: the quiet files must answer before the agent can end.
    EXPECT_TRUE(serviceFollows(id, {"/Sel/healthy.txt"}, {}, limit + std::chrono::seconds(50)))
        << "not within about one limit";
    std::cout << "The healthy file reached the service after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count()
              << " s\n";
    const std::string log = agentLog();
    const std::string quietSince = "is quiet since ";
    EXPECT_NE(log.find(quietSince), std::string::npos) << log;
    EXPECT_EQ(log.find(quietSince), log.rfind(quietSince)) << "one WARN for the volume";
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());

    stalling->answerAgain();
    auto all = quiet;
    all.push_back("/Sel/healthy.txt");
    EXPECT_TRUE(serviceFollows(id, all));
    EXPECT_TRUE(requestsSince(before, {"deleteFile"}).empty());
    EXPECT_EQ(stop(*agent), 0);
#endif
}

// Many files of a volume gone quiet under them (the limit is 2 s here): a few calls on them are
// left behind, and then none is made until one answers, rather than one held thread a file. The
// files are sent once they answer.
TEST_F(OnAStallingVolume, ManyQuietFilesHoldAFewThreadsNotOneEach) {
#ifdef STOVARI_STALLING_FUSE
    std::vector<std::string> quiet;
    for (int i = 1; i <= 12; ++i) quiet.push_back("/Sel/quiet-" + std::to_string(i) + ".txt");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    for (const auto& path : quiet) write(at(path), "first\n");
    ASSERT_TRUE(serviceFollows(id, quiet));

    for (const auto& path : quiet) write(at(path), "written just before its volume went quiet\n");
    stalling->goQuiet();
    ASSERT_TRUE(runMainLoopUntil([&] { return stalling->holdsACall(); }));
    // Time for a held look a file (2 s each), had each file its own.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    int held = 0;  // the agent's threads waiting for the file system's answer
    const auto tasks = "/proc/" + std::to_string(agent->pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks))
        if (contentsOf(task.path().native() + "/wchan") == "request_wait_answer") ++held;
    std::string heldCalls;  // as the log tells them
    std::istringstream lines(agentLog());
    for (std::string line; std::getline(lines, line);)
        if (line.find("A read of ") != std::string::npos) heldCalls += line + "\n";
    EXPECT_LE(held, VolumeCalls::kMostHeld + 2) << heldCalls;
    EXPECT_GE(held, 1);

    stalling->answerAgain();
    EXPECT_TRUE(serviceFollows(id, quiet));
    EXPECT_EQ(stop(*agent), 0);
#endif
}

class SelectedFolderGone : public AgentOnRealDiskTest {};

// A selected folder removed or renamed while nothing watched it (the agent stopped, the stick
// away) is deleted at the service when the agent next looks, as one removed while watched, and
// the log names it once; made again, it is followed again.
TEST_P(SelectedFolderGone, WhileNothingWatchedIsDeletedAtTheService) {
    MAKE_DISK_OR_SKIP();
    static const std::string kGoneLine = "its files are deleted from the backup: ";
    enum class While { AgentStopped, StickAway };
    const struct {
        const char* name;
        While when;
        std::string folder, command;
    } cases[] = {
        {"removed while the agent was stopped", While::AgentStopped, "/Removed", "rm -rf Removed"},
        {"renamed while the agent was stopped", While::AgentStopped, "/Renamed",
         "mv Renamed Elsewhere"},
        {"removed while the stick was away", While::StickAway, "/Away", "rm -rf Away"},
    };
    std::vector<std::string> folders = {"/Kept"}, files = {"/Kept/k.txt"};
    std::filesystem::create_directories(at("/Kept"));
    write(at("/Kept/k.txt"), "kept\n");
    for (const auto& c : cases) {
        folders.push_back(c.folder);
        std::filesystem::create_directories(at(c.folder + "/inner"));
        for (const auto& file : {c.folder + "/a.txt", c.folder + "/inner/b.txt"}) {
            write(at(file), file + "\n");
            files.push_back(file);
        }
    }
    auto agent = startAndConnect();
    const std::string id = backUp(folders);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, files));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> gone = {c.folder + "/a.txt", c.folder + "/inner/b.txt"};
        if (c.when == While::AgentStopped) {
            ASSERT_EQ(stop(*agent), 0);
            ASSERT_TRUE(shell(volume.path(), c.command));
            agent = startAndConnect();
        } else {
            if (!canEject()) continue;
            ASSERT_NO_FATAL_FAILURE(changeOnAnotherComputer(
                [&](const std::string& elsewhere) { return shell(elsewhere, c.command); }));
        }
        EXPECT_TRUE(serviceFollows(id, {"/Kept/k.txt"}, gone, std::chrono::seconds(60)))
            << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
        EXPECT_TRUE(logSays(kGoneLine + at(c.folder)));
    }
    ASSERT_TRUE(settled(id, "/Kept/settled.txt"));
    for (const auto& c : cases) {
        const std::string log = agentLog(), line = kGoneLine + at(c.folder) + "\n";
        const auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << c.name;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << c.name;
    }
    // The rule stays, as for a folder removed while watched: made again, it is followed.
    ASSERT_TRUE(shell(volume.path(), "mkdir Removed && echo made > Removed/new.txt"));
    EXPECT_TRUE(serviceFollows(id, {"/Removed/new.txt"}, {"/Removed/a.txt", "/Elsewhere/a.txt"},
                               std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SelectedFolderGone, testing::Values(FileSystem::ext4),
                         nameOfParameter);

class KeptSizeAndDate : public AgentOnRealDiskTest {
  protected:
    // New bytes of the same length written over the file, and its dates set back, as a photo
    // tag editor that keeps the file's date does (or `touch -r` after an edit).
    static void editKeepingSizeAndDate(const std::string& file) {
        struct stat facts {};
        ASSERT_EQ(stat(file.c_str(), &facts), 0) << file;
        std::string bytes = contentsOf(file);
        const auto digit = bytes.find_last_of("0123456789");
        ASSERT_NE(digit, std::string::npos) << file;
        bytes[digit] = bytes[digit] == '9' ? '0' : static_cast<char>(bytes[digit] + 1);
        std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
        const timespec times[2] = {facts.st_atim, facts.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
    // The requests of the uploads since the one numbered `since` that name the file: those of
    // its bytes, or with `orDate` of its date too.
    std::size_t uploadsNaming(size_t since, const std::string& name, bool orDate = true) {
        std::set<std::string> operations = {"readRsyncHash", "writeFile", "createTransaction",
                                            "writeTransaction", "commitTransaction"};
        if (orDate) operations.insert("setFileModifyTime");
        std::size_t found = 0;
        for (const auto& request : requestsSince(since, operations))
            if (request.value("body", request.value("bodyHead", "")).find(name) !=
                std::string::npos)
                ++found;
        return found;
    }
};

// Edits that keep a file's size and date, made while nothing watched (the agent stopped, the
// stick on another computer), and two files of one size and date exchanged meanwhile, reach the
// service at the next start or mount: the file system's change time moved, which no program can
// set back. A file renamed while watched (its change time moves too) is sent once more at most,
// without its bytes, and nothing unchanged is sent again at later starts and mounts.
TEST_P(KeptSizeAndDate, EditsMadeWhileNothingWatchedAreSentAtTheNextStartOrMount) {
    MAKE_DISK_OR_SKIP();
    enum class While { AgentStopped, StickAway };
    std::filesystem::create_directories(at("/Photos"));
    const std::vector<std::string> files = {"/Photos/tagged 1.jpg", "/Photos/tagged 2.jpg",
                                            "/Photos/left.jpg",     "/Photos/right.jpg",
                                            "/Photos/kept.jpg",     "/Photos/renamed.jpg"};
    for (const auto& file : files) {
        write(at(file), "photo " + file.substr(8, 5) + ", version 1\n");
        const timespec taken[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(file).c_str(), taken, 0), 0);
    }
    auto agent = startAndConnect();
    const std::string id = backUp({"/Photos"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, files));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    // The rows as an agent that kept no change times left them: the next start sends nothing
    // again for them, and records what the disk shows.
    const size_t forgottenAt = service.requests().size();
    ASSERT_EQ(stop(*agent), 0);
    sql("UPDATE file SET change_date = NULL, inode = NULL");
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Photos/settled 0.jpg"));
    EXPECT_TRUE(runMainLoopUntil([&] {
        return sql("SELECT count(*) FROM file WHERE is_folder = 0 AND name_long IS NOT NULL AND "
                   "(change_date IS NULL OR inode IS NULL)") == "0";
    }));
    for (const auto& file : files)
        EXPECT_EQ(uploadsNaming(forgottenAt, file.substr(8)), 0u) << file;
    std::filesystem::rename(at("/Photos/renamed.jpg"), at("/Photos/renamed 2.jpg"));
    ASSERT_TRUE(serviceFollows(id, {"/Photos/renamed 2.jpg"}, {"/Photos/renamed.jpg"}));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    const size_t renamedAt = service.requests().size();

    const struct {
        const char* name;
        While when;
        std::function<void(const std::string& mountPoint)> change;
        std::vector<std::string> changed;
    } cases[] = {
        {"edited in place keeping its date while the agent was stopped",
         While::AgentStopped,
         [](const std::string& mountPoint) {
             editKeepingSizeAndDate(mountPoint + "/Photos/tagged 1.jpg");
         },
         {"/Photos/tagged 1.jpg"}},
        {"two files of one size and date exchanged while the agent was stopped",
         While::AgentStopped,
         [](const std::string& mountPoint) {
             EXPECT_EQ(renameat2(AT_FDCWD, (mountPoint + "/Photos/left.jpg").c_str(), AT_FDCWD,
                                 (mountPoint + "/Photos/right.jpg").c_str(), RENAME_EXCHANGE),
                       0);
         },
         {"/Photos/left.jpg", "/Photos/right.jpg"}},
        {"edited in place keeping its date while the stick was on another computer",
         While::StickAway,
         [](const std::string& mountPoint) {
             editKeepingSizeAndDate(mountPoint + "/Photos/tagged 2.jpg");
         },
         {"/Photos/tagged 2.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.when == While::AgentStopped) {
            ASSERT_EQ(stop(*agent), 0);
            c.change(volume.path());
            agent = startAndConnect();
        } else {
            if (!canEject()) continue;
            ASSERT_NO_FATAL_FAILURE(changeOnAnotherComputer([&](const std::string& elsewhere) {
                c.change(elsewhere);
                return true;
            }));
        }
        for (const auto& file : c.changed)
            EXPECT_EQ(std::filesystem::last_write_time(at(file)).time_since_epoch(),
                      std::filesystem::last_write_time(at("/Photos/kept.jpg")).time_since_epoch())
                << file;
        EXPECT_TRUE(serviceFollows(id, c.changed, {}, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(settled(id, "/Photos/settled 1.jpg"));
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));
    // The rename moved the file's change time: one date at most, never its bytes again.
    EXPECT_LE(uploadsNaming(renamedAt, "renamed 2.jpg"), 1u);
    EXPECT_EQ(uploadsNaming(renamedAt, "renamed 2.jpg", false), 0u);

    // Nothing unchanged is sent again, at a start or a mount.
    const size_t since = service.requests().size();
    ASSERT_EQ(stop(*agent), 0);
    agent = startAndConnect();
    ASSERT_TRUE(settled(id, "/Photos/settled 2.jpg"));
    if (canEject()) {
        ASSERT_TRUE(eject()) << "the agent did not let go of the volume: " << disk->why();
        ASSERT_TRUE(disk->mountAgain()) << disk->why();
        ASSERT_TRUE(settled(id, "/Photos/settled 3.jpg"));
    }
    for (const auto& file : files) EXPECT_EQ(uploadsNaming(since, file.substr(8)), 0u) << file;
    EXPECT_EQ(uploadsNaming(since, "renamed 2.jpg"), 0u);
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KeptSizeAndDate,
                         testing::Values(FileSystem::ext4, FileSystem::xfs, FileSystem::btrfs),
                         nameOfParameter);

class FolderMadeReadable : public AgentOnRealDiskTest {};

// A folder the agent could not read at its start is watched once its permissions let it in.
TEST_P(FolderMadeReadable, IsWatchedOnceItCanBeRead) {
    MAKE_DISK_OR_SKIP();
    std::filesystem::create_directories(at("/Sel/Locked"));
    write(at("/Sel/Locked/old.txt"), "old\n");
    auto agent = startAndConnect(withoutPowerOverPermissions);
    const std::string id = backUp({"/Sel"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(serviceFollows(id, {"/Sel/Locked/old.txt"}));
    ASSERT_EQ(stop(*agent), 0);

    ASSERT_EQ(chmod(at("/Sel/Locked").c_str(), 0), 0);
    agent = startAndConnect(withoutPowerOverPermissions);
    ASSERT_TRUE(settled(id, "/Sel/settled.txt"));
    EXPECT_TRUE(logSays(at("/Sel/Locked")));
    ASSERT_EQ(chmod(at("/Sel/Locked").c_str(), 0755), 0);
    // Whatever the permission change set off is over before the edits.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    write(at("/Sel/Locked/old.txt"), "edited once readable\n");
    write(at("/Sel/Locked/new.txt"), "made once readable\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/Locked/old.txt", "/Sel/Locked/new.txt"}, {},
                               std::chrono::seconds(60)));
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FolderMadeReadable, testing::Values(FileSystem::ext4),
                         nameOfParameter);

class ArrivedFromOutsideTheSelection : public AgentOnRealDiskTest {};

// An item that arrives from a folder outside the selection (one nothing watches) onto a backed-up
// path replaces what the service held there, whatever its size and date: a file moved over a
// file, a file or a folder exchanged in one step with one outside, the folder's files at every
// level (a subfolder of one name in both too), in whichever order the halves of the two moves
// come.
TEST_P(ArrivedFromOutsideTheSelection, ReplacesWhatTheServiceHeldWhateverItsSizeAndDate) {
    MAKE_DISK_OR_SKIP();
    for (const char* folder : {"/Sel/Sub/deep", "/Sel/Tree/deep", "/Top/deep", "/Out/Sub/deep",
                               "/Out/Tree/deep", "/Out/Top/deep"})
        std::filesystem::create_directories(at(folder));
    // Pairs of one size and date, the selected one first.
    const std::vector<std::pair<std::string, std::string>> alike = {
        {"/Sel/target.txt", "/Out/incoming.txt"}, {"/Sel/swap.txt", "/Out/swap.txt"},
        {"/Sel/swap 2.txt", "/Out/swap 2.txt"},   {"/Sel/Sub/f", "/Out/Sub/f"},
        {"/Sel/Sub/deep/g", "/Out/Sub/deep/g"},   {"/Sel/Tree/deep/g", "/Out/Tree/deep/g"},
        {"/Top/t.txt", "/Out/Top/t.txt"},         {"/Top/deep/g", "/Out/Top/deep/g"}};
    ASSERT_TRUE(writeAlike(alike));
    write(at("/Sel/Sub/deep/old.txt"), "only in the selected folder\n");
    write(at("/Sel/Tree/deep/old.txt"), "only in the selected folder\n");
    write(at("/Top/deep/old.txt"), "only in the selected folder\n");
    auto agent = startAndConnect();
    const std::string id = backUp({"/Sel", "/Top"});
    ASSERT_FALSE(id.empty());
    std::vector<std::string> selected;
    for (const auto& pair : alike) selected.push_back(pair.first);
    ASSERT_TRUE(serviceFollows(id, selected));
    // Every row backed up, so that nothing still waiting to travel reads the new bytes anyway.
    ASSERT_TRUE(runMainLoopUntil([&] { return sql("SELECT count(*) FROM eventjournal") == "0"; }));

    const struct {
        const char* name;
        const char* from;
        const char* to;
        bool exchanged;
        std::vector<std::string> present, absent;
    } steps[] = {
        {"a file moved over a selected one",
         "/Out/incoming.txt",
         "/Sel/target.txt",
         false,
         {"/Sel/target.txt"},
         {}},
        {"a selected file exchanged with one outside",
         "/Sel/swap.txt",
         "/Out/swap.txt",
         true,
         {"/Sel/swap.txt"},
         {}},
        {"a file outside exchanged with a selected one",
         "/Out/swap 2.txt",
         "/Sel/swap 2.txt",
         true,
         {"/Sel/swap 2.txt"},
         {}},
        {"a subfolder exchanged with a folder outside",
         "/Sel/Sub",
         "/Out/Sub",
         true,
         {"/Sel/Sub/f", "/Sel/Sub/deep/g"},
         {"/Sel/Sub/deep/old.txt"}},
        {"a folder outside exchanged with a subfolder",
         "/Out/Tree",
         "/Sel/Tree",
         true,
         {"/Sel/Tree/deep/g"},
         {"/Sel/Tree/deep/old.txt"}},
        // It stays selected at its path, as when exchanged with its sibling.
        {"a selected folder exchanged with a folder outside",
         "/Top",
         "/Out/Top",
         true,
         {"/Top/t.txt", "/Top/deep/g"},
         {"/Top/deep/old.txt"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(renameat2(AT_FDCWD, at(step.from).c_str(), AT_FDCWD, at(step.to).c_str(),
                            step.exchanged ? RENAME_EXCHANGE : 0),
                  0)
            << std::strerror(errno);
        EXPECT_TRUE(serviceFollows(id, step.present, step.absent, std::chrono::seconds(40)))
            << device_testing::serviceDevices(service, clientIdAtService())[id]["files"].dump();
    }
    // The folders that came are watched where they are now.
    write(at("/Sel/Sub/deep/later.txt"), "later\n");
    write(at("/Top/deep/later.txt"), "later\n");
    write(at("/Out/Sub/deep/not selected.txt"), "not selected\n");
    write(at("/Out/Top/deep/not selected.txt"), "not selected\n");
    EXPECT_TRUE(serviceFollows(id, {"/Sel/Sub/deep/later.txt", "/Top/deep/later.txt"},
                               {"/Out/Sub/deep/not selected.txt", "/Out/Top/deep/not selected.txt"},
                               std::chrono::seconds(40)));
    EXPECT_EQ(sql("SELECT root_folder FROM fscr WHERE exclude = 0 ORDER BY root_folder"),
              "/Sel\n/Top");
    EXPECT_EQ(stop(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ArrivedFromOutsideTheSelection,
                         testing::Values(FileSystem::ext4, FileSystem::btrfs), nameOfParameter);

}  // namespace
