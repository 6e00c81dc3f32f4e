// The path-to-node cache with nodes of its own: which node a path gets, how many are built,
// the list of unreferenced nodes and the purge.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "drive/CacheElementRef.h"
#include "drive/FSDir.h"
#include "drive/ModelResolver.h"

namespace {

std::atomic<int> constructed{0};
std::atomic<int> erased{0};

struct Leaf : FSObject {
    int fuse_getattr(const char*, struct stat*) override { return 0; }
    void eraseModel() override {
        ++erased;
        delete this;
    }
};

// A folder holding every name except those starting with "missing"; names starting with "f"
// are files. A name starting with "slow" takes a while to build.
struct Folder : FSDir {
    FSObject* constructChild(const std::string&, const std::string& name) override {
        ++constructed;
        if (name.rfind("slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (name.rfind("missing", 0) == 0) return nullptr;
        if (name.rfind("f", 0) == 0) return new Leaf;
        return new Folder;
    }
    int fillDirEntries(const FillDir&) override { return 0; }
    void eraseModel() override {
        ++erased;
        delete this;
    }
};

class ModelResolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        constructed = 0;
        erased = 0;
    }
    FSObject* nodeOf(const std::string& path) {
        CacheElementRef element(resolver, resolver.modelCheckout(path));
        return element->fsObject();
    }
    ModelResolver resolver{[] { return new Folder; }};
};

TEST_F(ModelResolverTest, PathsGetFolderFileOrNoEntryNodes) {
    EXPECT_TRUE(dynamic_cast<Folder*>(nodeOf("/a/b")));
    EXPECT_TRUE(resolver.isCached("/a"));
    EXPECT_TRUE(dynamic_cast<Leaf*>(nodeOf("/a/file")));
    // Below a file: the no-entry node, and the path is not entered.
    EXPECT_EQ(nodeOf("/a/file/x"), resolver.noEntryNode());
    EXPECT_FALSE(resolver.isCached("/a/file/x"));
    // A missing name is remembered, so the next look-up builds nothing.
    EXPECT_EQ(nodeOf("/missing"), resolver.noEntryNode());
    EXPECT_TRUE(resolver.isCached("/missing"));
    int before = constructed;
    EXPECT_EQ(nodeOf("/missing"), resolver.noEntryNode());
    EXPECT_EQ(constructed, before);
    struct stat record;
    EXPECT_EQ(resolver.noEntryNode()->fuse_getattr("/missing", &record), -ENOENT);
    // Purging a missing path lets the next look-up build a node.
    resolver.cachePurge("/missing");
    EXPECT_FALSE(resolver.isCached("/missing"));
}

TEST_F(ModelResolverTest, TheOldestUnreferencedNodeGoesBeyondTheLimit) {
    for (int i = 0; i < ModelResolver::kLargestUnreferenced; ++i) nodeOf("/f" + std::to_string(i));
    EXPECT_EQ(resolver.lruCount(), ModelResolver::kLargestUnreferenced);
    EXPECT_EQ(erased, 0);
    nodeOf("/f0");  // used again: now the most recent
    nodeOf("/fnew");
    EXPECT_EQ(resolver.lruCount(), ModelResolver::kLargestUnreferenced);
    EXPECT_EQ(erased, 1);
    EXPECT_TRUE(resolver.isCached("/f0"));
    EXPECT_FALSE(resolver.isCached("/f1"));
    // The fixed entries are never listed or erased, however many pass through.
    for (int i = 0; i < 600; ++i) nodeOf("/g" + std::to_string(i) + "/missing");
    EXPECT_TRUE(resolver.isCached("/"));
    EXPECT_EQ(nodeOf("/missingx"), resolver.noEntryNode());
}

TEST_F(ModelResolverTest, TwoThreadsBuildOneNodeForOnePath) {
    FSObject* seen[2] = {};
    std::thread first([&] { seen[0] = nodeOf("/slow"); });
    std::thread second([&] { seen[1] = nodeOf("/slow"); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(constructed, 1);
}

TEST_F(ModelResolverTest, APurgeDropsThePathAndWhatIsBelowIt) {
    nodeOf("/Photos/a");
    nodeOf("/Photos 2012");
    nodeOf("/Other/b");
    resolver.cachePurge("/Photos");
    EXPECT_FALSE(resolver.isCached("/Photos"));
    EXPECT_FALSE(resolver.isCached("/Photos/a"));
    EXPECT_TRUE(resolver.isCached("/Photos 2012"));
    nodeOf("/Other/b/c");
    resolver.cachePurge("/Other/b");
    EXPECT_FALSE(resolver.isCached("/Other/b/c"));
    EXPECT_TRUE(resolver.isCached("/Other"));
    EXPECT_EQ(resolver.lruCount(), 2);  // /Photos 2012 and /Other
}

TEST_F(ModelResolverTest, AReferencedPurgedEntryStaysUntilItsLastCheckIn) {
    CacheElementRef held(resolver, resolver.modelCheckout("/fheld"));
    FSObject* old = held->fsObject();
    resolver.cachePurge("/fheld");
    EXPECT_EQ(nodeOf("/fheld"), old);
    EXPECT_EQ(erased, 0);
    held.reset();
    EXPECT_EQ(erased, 1);
    EXPECT_FALSE(resolver.isCached("/fheld"));
    EXPECT_EQ(resolver.lruCount(), 0);
}

}  // namespace
