#include "badges/SVIconProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BadgeFixture.h"
#include "badges/IItemView.h"
#include "badges/SVDBPool.h"
#include "badges/SVFinderTools.h"

namespace {

using badgetest::BadgeTest;
using badgetest::CountingView;
using badgetest::kAccount;
using std::chrono::seconds;

class SVIconProviderTest : public BadgeTest {
  protected:
    void SetUp() override {
        data_ = volume("data");
        data_->createDatabase();
        provider_.pool().setAccountId(kAccount);
        provider_.setTurnedOn(true);
    }

    std::string path(const std::string& relative) const { return data_->mountPoint() + relative; }

    // The answer once the folder's rebuild has run.
    std::optional<std::string> settledColor(const std::string& item) {
        provider_.colorFor(item);
        provider_.waitUntilQuiet();
        return provider_.colorFor(item);
    }

    badgetest::ManualMainQueue main_;
    std::shared_ptr<SVFinderTools> tools_ = std::make_shared<SVFinderTools>(main_.queue());
    std::unique_ptr<badgetest::FixtureVolume> data_;
    SVIconProvider provider_{scheduler_, tools_};
};

TEST_F(SVIconProviderTest, RowsGiveTheirColours) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/done.txt", true);
    data_->addFile("/Docs/waiting.txt", false);
    data_->addFolder("/Docs/Sub");
    data_->addUnknownFile("/Docs/unknown.txt");
    data_->run(
        "UPDATE file SET synchronized = '2020-01-01 00:00:00.0000000' WHERE name_long = 'Sub'");

    struct Case {
        const char* item;
        std::optional<std::string> color;
    };
    const Case cases[] = {
        {"/Docs", "red"},
        {"/Docs/done.txt", "green"},
        {"/Docs/waiting.txt", "blue"},
        {"/Docs/Sub", "red"},  // a folder, backed up or not
        {"/Docs/unknown.txt", std::nullopt},
        {"/Docs/gone.txt", ""},  // nothing there to read
    };
    for (const auto& c : cases) EXPECT_EQ(settledColor(path(c.item)), c.color) << c.item;
    EXPECT_EQ(SVIconProvider::emblemForColor("green"), "emblem-stovari-green");
    EXPECT_EQ(SVIconProvider::emblemForColor("blue"), "emblem-stovari-blue");
    EXPECT_EQ(SVIconProvider::emblemForColor("red"), "emblem-stovari-red");
    EXPECT_EQ(SVIconProvider::emblemForColor(""), std::nullopt);
    EXPECT_EQ(SVIconProvider::emblemForColor(std::nullopt), std::nullopt);
}

TEST_F(SVIconProviderTest, AFolderIsReadOnceThenAgainOnlyWhenStale) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/a.txt", false);
    data_->addFile("/Docs/b.txt", false);

    // The first look answers nothing and queues one rebuild for all the folder's items.
    provider_.setQueueSuspended(true);
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), std::nullopt);
    EXPECT_EQ(provider_.colorFor(path("/Docs/b.txt")), std::nullopt);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 1u);
    provider_.setQueueSuspended(false);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), "blue");

    // Within 4 seconds the cache answers alone, even when the database changed: nothing is
    // read now.
    data_->setSynchronized("/Docs/a.txt");
    provider_.setQueueSuspended(true);
    scheduler_->advance(seconds(3));
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), "blue");
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 0u);

    // Past 4 seconds the stale answer comes once more while one rebuild is queued.
    scheduler_->advance(seconds(2));
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), "blue");
    EXPECT_EQ(provider_.colorFor(path("/Docs/b.txt")), "blue");
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 1u);
    provider_.setQueueSuspended(false);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), "green");
}

TEST_F(SVIconProviderTest, AStaleFolderWaitsWhileTheQueueIsFull) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/a.txt", false);
    provider_.colorFor(path("/Docs/a.txt"));
    provider_.waitUntilQuiet();
    scheduler_->advance(seconds(5));

    provider_.setQueueSuspended(true);
    for (int i = 0; i < 8; ++i) {
        data_->addFolder("/F" + std::to_string(i));
        data_->addFile("/F" + std::to_string(i) + "/x", false);
        provider_.colorFor(path("/F" + std::to_string(i) + "/x"));
    }
    provider_.waitUntilQuiet();
    ASSERT_EQ(provider_.operationCount(), 8u);
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), "blue");
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 8u);
    provider_.setQueueSuspended(false);
    provider_.waitUntilQuiet();

    // The rebuild held back is not forgotten: it comes 4 seconds later.
    data_->setSynchronized("/Docs/a.txt");
    scheduler_->advance(seconds(4));
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.colorFor(path("/Docs/a.txt")), "green");
}

TEST_F(SVIconProviderTest, TheVolumeRootIsRedWhenItsDatabaseSelectsFolders) {
    auto parent = data_->mountPoint();
    auto inner = std::make_unique<badgetest::FixtureVolume>(parent + "/Inner");
    table_->listed.push_back(inner->volume(9));
    inner->createDatabase();
    auto bare = std::make_unique<badgetest::FixtureVolume>(parent + "/Bare");
    table_->listed.push_back(bare->volume(10));
    bare->createDatabase();

    EXPECT_EQ(settledColor(parent + "/Inner"), std::nullopt);
    inner->addRule("/Docs", false);
    bare->addRule("/Docs", true);  // only an exclusion
    provider_.pool().reinit();
    scheduler_->advance(seconds(5));
    EXPECT_EQ(settledColor(parent + "/Inner"), "red");
    EXPECT_EQ(settledColor(parent + "/Bare"), std::nullopt);
}

TEST_F(SVIconProviderTest, TheStartUpVolumeRootIsAnsweredWithoutReadingOnTheCallersThread) {
    table_->listed.push_back(testsupport::ListedMountTable::volume(20, "/", "ext4"));
    // No reader yet: no badge, and the reader is made in the background.
    EXPECT_EQ(provider_.colorFor("/"), "");
    provider_.waitUntilQuiet();
    // The sandbox's "/" has no database of this account: still none, and nothing is cached.
    EXPECT_EQ(provider_.pool().existingAccessorWithPath("/"), nullptr);
    EXPECT_EQ(provider_.colorFor("/"), "");
}

TEST_F(SVIconProviderTest, ARebuildRedrawsTheItemsWhoseColourChanged) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/a.txt", false);
    data_->addFile("/Docs/b.txt", false);
    auto a = std::make_shared<CountingView>();
    auto b = std::make_shared<CountingView>();
    auto aUpper = std::make_shared<CountingView>();  // the same path in other case

    // Both first looks come before the folder is read.
    provider_.setQueueSuspended(true);
    EXPECT_EQ(provider_.imageForItem(path("/Docs/a.txt"), a), std::nullopt);
    EXPECT_EQ(provider_.imageForItem(path("/Docs/b.txt"), b), std::nullopt);
    tools_->itemShown(path("/DOCS/A.TXT"), aUpper);
    provider_.setQueueSuspended(false);
    provider_.waitUntilQuiet();
    main_.runAll();
    EXPECT_GE(a->redraws, 1);
    EXPECT_GE(b->redraws, 1);
    EXPECT_GE(aUpper->redraws, 1);  // paths are compared lower-cased
    EXPECT_EQ(provider_.imageForItem(path("/Docs/a.txt"), a), "emblem-stovari-blue");
    EXPECT_EQ(provider_.imageForItem(path("/Docs/b.txt"), b), "emblem-stovari-blue");

    // Only the item whose colour changed draws again.
    a->redraws = b->redraws = 0;
    data_->setSynchronized("/Docs/a.txt");
    scheduler_->advance(seconds(5));
    provider_.imageForItem(path("/Docs/a.txt"), a);
    provider_.waitUntilQuiet();
    main_.runAll();
    EXPECT_GE(a->redraws, 1);
    EXPECT_EQ(b->redraws, 0);
    EXPECT_EQ(provider_.imageForItem(path("/Docs/a.txt"), a), "emblem-stovari-green");
}

// The backup lets go of items while the file manager shows them with their badges (a folder
// excluded): those must draw again, then without a badge; the others keep theirs.
TEST_F(SVIconProviderTest, ItemsTheDatabaseNoLongerKnowsLoseTheirBadgeAndDrawAgain) {
    const std::string marked =
        "UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id = ?";
    struct Case {
        const char* folder;
        std::string statement;              // run for each item taken out
        std::vector<std::string> takenOut;  // in the folder; "" is the folder itself
    };
    const Case cases[] = {
        {"/Marked", marked, {"/x.txt"}},  // marked deleted: the row keeps no name
        {"/Removed", "DELETE FROM file WHERE file_id = ?", {"/x.txt"}},
        {"/Excluded", marked, {"", "/x.txt", "/kept.txt"}},  // nothing of it is read any more
    };
    for (const auto& c : cases) {
        const std::string folder = c.folder;
        data_->addFolder(folder);
        data_->addFile(folder + "/x.txt", true);
        data_->addFile(folder + "/kept.txt", false);
        std::map<std::string, std::shared_ptr<CountingView>> views;
        for (const std::string item : {"/x.txt", "/kept.txt"}) {
            views[item] = std::make_shared<CountingView>();
            provider_.imageForItem(path(folder + item), views[item]);
        }
        provider_.waitUntilQuiet();
        main_.runAll();
        ASSERT_EQ(provider_.imageForItem(path(folder + "/x.txt"), views["/x.txt"]),
                  "emblem-stovari-green");

        for (const auto& item : c.takenOut) data_->run(c.statement, {data_->idOf(folder + item)});
        for (auto& [item, view] : views) view->redraws = 0;
        // The agent's news makes the file manager ask; the folder is read again.
        scheduler_->advance(seconds(5));
        provider_.imageForItem(path(folder + "/x.txt"), views["/x.txt"]);
        provider_.waitUntilQuiet();
        main_.runAll();
        for (auto& [item, view] : views) {
            const bool out = std::count(c.takenOut.begin(), c.takenOut.end(), item) != 0;
            EXPECT_EQ(view->redraws > 0, out) << folder << item;
            EXPECT_EQ(provider_.imageForItem(path(folder + item), view).has_value(), !out)
                << folder << item;
        }
    }
}

// A file manager that asks again only when an item was invalidated: the backup finishes and
// the agent's news makes it ask while the folder's colours are still fresh.
TEST_F(SVIconProviderTest, AnAnswerHeldBackWhileFreshIsReadAgainOnceStaleAndRedrawn) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/a.txt", false);
    auto a = std::make_shared<CountingView>();
    provider_.imageForItem(path("/Docs/a.txt"), a);
    provider_.waitUntilQuiet();
    main_.runAll();
    ASSERT_EQ(provider_.imageForItem(path("/Docs/a.txt"), a), "emblem-stovari-blue");

    data_->setSynchronized("/Docs/a.txt");
    scheduler_->advance(seconds(3));
    a->redraws = 0;
    EXPECT_EQ(provider_.imageForItem(path("/Docs/a.txt"), a), "emblem-stovari-blue");
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 0u);

    // Nobody asks again; once the colours are due, the folder is read and the item redrawn.
    scheduler_->advance(seconds(1));
    provider_.waitUntilQuiet();
    main_.runAll();
    EXPECT_GE(a->redraws, 1);
    EXPECT_EQ(provider_.imageForItem(path("/Docs/a.txt"), a), "emblem-stovari-green");

    // A read that changes nothing redraws nothing, and nothing more is read while nobody asks.
    provider_.waitUntilQuiet();
    a->redraws = 0;
    scheduler_->advance(seconds(5));
    provider_.waitUntilQuiet();
    main_.runAll();
    EXPECT_EQ(a->redraws, 0);
    scheduler_->advance(seconds(30));
    provider_.setQueueSuspended(true);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 0u);
    provider_.setQueueSuspended(false);
}

// The agent's news may come while the folder is being read, from a read that began before the
// change: the file manager's question then finds the rebuild under way.
TEST_F(SVIconProviderTest, AnAskWhileTheFolderIsBeingReadIsAnsweredByAnotherReadWhenDue) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/b.txt", false);
    auto b = std::make_shared<CountingView>();
    provider_.imageForItem(path("/Docs/b.txt"), b);
    provider_.waitUntilQuiet();
    scheduler_->advance(seconds(5));

    provider_.setQueueSuspended(true);
    provider_.imageForItem(path("/Docs/b.txt"), b);  // stale: a rebuild is queued
    provider_.imageForItem(path("/Docs/b.txt"), b);  // finds it under way
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 1u);
    provider_.setQueueSuspended(false);
    provider_.waitUntilQuiet();
    main_.runAll();
    // The change that rebuild did not see.
    data_->setSynchronized("/Docs/b.txt");
    b->redraws = 0;
    scheduler_->advance(seconds(4));
    provider_.waitUntilQuiet();
    main_.runAll();
    EXPECT_GE(b->redraws, 1);
    EXPECT_EQ(provider_.imageForItem(path("/Docs/b.txt"), b), "emblem-stovari-green");
}

// A file manager whose main thread draws an item again at once, while the rebuild that asked
// for it is still at work, and asks for the badge right then.
TEST_F(SVIconProviderTest, AnItemAskedToDrawAgainFindsItsNewColour) {
    data_->addFolder("/Docs");
    data_->addFile("/Docs/a.txt", false);
    struct AskingView : IItemView {
        std::function<void()> ask;
        void setNeedsDisplay() override { ask(); }
    };
    SVIconProvider eager(
        scheduler_, std::make_shared<SVFinderTools>([](std::function<void()> work) { work(); }));
    eager.pool().setAccountId(kAccount);
    eager.setTurnedOn(true);
    auto view = std::make_shared<AskingView>();
    std::vector<std::optional<std::string>> seen;
    view->ask = [&] { seen.push_back(eager.colorFor(path("/Docs/a.txt"))); };
    eager.imageForItem(path("/Docs/a.txt"), view);
    eager.waitUntilQuiet();
    ASSERT_FALSE(seen.empty());
    for (const auto& color : seen) EXPECT_EQ(color, "blue");
}

TEST_F(SVIconProviderTest, SwitchedOffNoItemGetsABadgeAndEveryItemRedraws) {
    data_->addFolder("/Docs");
    auto view = std::make_shared<CountingView>();
    provider_.imageForItem(path("/Docs"), view);
    provider_.waitUntilQuiet();
    ASSERT_EQ(provider_.imageForItem(path("/Docs"), view), "emblem-stovari-red");
    main_.runAll();
    view->redraws = 0;

    provider_.setTurnedOn(false);
    main_.runAll();
    EXPECT_EQ(view->redraws, 1);
    EXPECT_EQ(provider_.imageForItem(path("/Docs"), view), std::nullopt);
    provider_.setTurnedOn(true);
    EXPECT_EQ(provider_.imageForItem(path("/Docs"), view), "emblem-stovari-red");
}

TEST_F(SVIconProviderTest, ResettingEmptiesTheCache) {
    data_->addFolder("/Docs");
    ASSERT_EQ(settledColor(path("/Docs")), "red");
    provider_.reinit();
    provider_.setQueueSuspended(true);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.colorFor(path("/Docs")), std::nullopt);
    provider_.setQueueSuspended(false);
}

TEST_F(SVIconProviderTest, OnlyTheMostRecentlyRebuiltFoldersStayCached) {
    data_->run("BEGIN");
    for (size_t i = 0; i <= SVIconProvider::kCachedFolders; ++i) {
        data_->addFolder("/F" + std::to_string(i));
        data_->addFile("/F" + std::to_string(i) + "/x", false);
    }
    data_->run("COMMIT");
    for (size_t i = 0; i <= SVIconProvider::kCachedFolders; ++i) {
        provider_.colorFor(path("/F" + std::to_string(i) + "/x"));
        provider_.waitUntilQuiet();
    }
    // The 801st folder pushed out the least recently rebuilt one, which is read again.
    provider_.setQueueSuspended(true);
    EXPECT_EQ(provider_.colorFor(path("/F1/x")), "blue");
    EXPECT_EQ(provider_.colorFor(path("/F800/x")), "blue");
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 0u);
    EXPECT_EQ(provider_.colorFor(path("/F0/x")), std::nullopt);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.operationCount(), 1u);
    provider_.setQueueSuspended(false);
    provider_.waitUntilQuiet();
    EXPECT_EQ(provider_.colorFor(path("/F0/x")), "blue");
}

}  // namespace
