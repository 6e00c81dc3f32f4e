/*
 * Checks the single text form of a path on a volume, and the conversions into and out of it. A
 * strict parse takes a text only if it already has that form, while a loose parse rewrites other
 * texts into it. The later tests build their paths through these two and then ask for parents,
 * children, containment and order. The last table takes local paths through a mounted volume and
 * back again.
 */
#include "common/VolumePath.h"

#include <gtest/gtest.h>

namespace {

using Maybe = std::optional<std::string>;

// Unwraps to text so that a refused parse compares equal to an empty Maybe and a failure prints
// readable strings.
std::optional<std::string> textOf(const std::optional<VolumePath>& path) {
    return path ? std::optional(path->text()) : std::nullopt;
}

// What the form allows: each text parsed strictly, and read loosely.
struct ParseCase {
    const char* text;
    Maybe strict;
    Maybe loose;
};

// Where the strict column is empty, the loose one shows the repair. In "/a/../b" the ".." removes
// "a" and leaves "/b"; in "/../../a" there is nothing above the root to remove, so "/a" remains.
// Names such as "~", "..a" and ".b" are ordinary and stay as they are.
const ParseCase kParseCases[] = {
    {"/", "/", "/"},
    {"/a", "/a", "/a"},
    {"/a/b c/ü", "/a/b c/ü", "/a/b c/ü"},
    {"/~/..a/.b", "/~/..a/.b", "/~/..a/.b"},
    {"", {}, "/"},
    {"a", {}, "/a"},
    {"a/b", {}, "/a/b"},
    {"/a/", {}, "/a"},
    {"//", {}, "/"},
    {"/a//b", {}, "/a/b"},
    {"/./a", {}, "/a"},
    {"/a/.", {}, "/a"},
    {"/a/../b", {}, "/b"},
    {"/..", {}, "/"},
    {"/../../a", {}, "/a"},
    {"../a", {}, "/a"},
};

TEST(VolumePathTest, OnlyTheOneFormParsesAndLooseTextsAreReadIntoIt) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(textOf(VolumePath::parse(c.text)), c.strict);
        EXPECT_EQ(textOf(VolumePath::parseLoosely(c.text)), c.loose);
    }
    // The length is given because a view made from the bare literal would end at the NUL and test
    // "/a", which parses.
    const std::string_view withNul("/a\0b", 4);
    EXPECT_FALSE(VolumePath::parse(withNul));
    EXPECT_FALSE(VolumePath::parseLoosely(withNul));
}

// The answers that the parent and name helpers used to disagree on, each once.
struct StepCase {
    const char* path;
    const char* parent;
    const char* name;
    std::vector<std::string> components;
};

const StepCase kStepCases[] = {
    {"/", "/", "", {}},
    {"/name", "/", "name", {"name"}},
    {"/a/b", "/a", "b", {"a", "b"}},
    {"/a/b/c.txt", "/a/b", "c.txt", {"a", "b", "c.txt"}},
};

TEST(VolumePathTest, ParentNameAndComponents) {
    for (const auto& c : kStepCases) {
        SCOPED_TRACE(c.path);
        const auto path = VolumePath::parse(c.path);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->parent().text(), c.parent);
        EXPECT_EQ(path->name(), c.name);
        EXPECT_EQ(path->components(), c.components);
        EXPECT_EQ(path->isRoot(), std::string(c.path) == "/");
        if (!path->isRoot()) {
            // The root is left out because its name is empty, and child() refuses an empty name.
            EXPECT_EQ(path->parent().child(path->name()), path);
        }
    }
}

TEST(VolumePathTest, AChildIsMadeOnlyOfAName) {
    const VolumePath root;
    const auto folder = *VolumePath::parse("/a");
    EXPECT_EQ(textOf(root.child("x")), "/x");
    EXPECT_EQ(textOf(folder.child("x y")), "/a/x y");
    // An empty name would give the folder itself, "." the same, ".." its parent.
    using namespace std::string_view_literals;
    for (std::string_view name : {""sv, "."sv, ".."sv, "b/c"sv, "/"sv, "b\0"sv}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(folder.child(name));
    }
}

struct InsideCase {
    const char* path;
    const char* folder;
    bool inside;
};

// "/a/bc" begins with the text "/a/b" but is a sibling, so containment must end at a component
// boundary and not at a text prefix.
const InsideCase kInsideCases[] = {
    {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
    {"/a", "/a/b", false},  {"/", "/", true},         {"/x", "/", true},
    {"/", "/x", false},     {"/a b/c", "/a", false},
};

TEST(VolumePathTest, InsideMeansTheFolderItselfOrBelowIt) {
    for (const auto& c : kInsideCases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        // Both results are dereferenced unchecked, so each path in the table must be in the strict
        // form.
        EXPECT_EQ(VolumePath::parse(c.path)->isInside(*VolumePath::parse(c.folder)), c.inside);
    }
}

TEST(VolumePathTest, PathsSortAsTheirTexts) {
    EXPECT_LT(*VolumePath::parse("/a"), *VolumePath::parse("/a/b"));
    EXPECT_LT(*VolumePath::parse("/a/b"), *VolumePath::parse("/b"));
    EXPECT_EQ(*VolumePath::parse("/a"), *VolumePath::parseLoosely("a/"));
}

// A volume turns its paths into local ones and back; nothing else does.
struct LocalCase {
    const char* mountPoint;
    const char* local;
    Maybe path;  // fromLocal
};

// The last row shows that an empty mount point acts like "/": the local path comes back whole.
const LocalCase kLocalCases[] = {
    {"/media/u/Disk", "/media/u/Disk", "/"},
    {"/media/u/Disk", "/media/u/Disk/", "/"},
    {"/media/u/Disk", "/media/u/Disk/a//b/", "/a/b"},
    {"/media/u/Disk/", "/media/u/Disk/a", "/a"},
    {"/media/u/Disk", "/media/u/Disk/./a/../b", "/b"},
    // A sibling whose name begins with the mount point's is not on the volume, nor is a path
    // that leaves it through "..".
    {"/media/u/Disk", "/media/u/Disk2/a", {}},
    {"/media/u/Disk", "/media/u/Disk 1/a", {}},
    {"/media/u/Disk", "/media/u/Disk/../Other/a", {}},
    {"/media/u/Disk", "/home/u", {}},
    {"/media/u/Disk", "relative/a", {}},
    {"/media/u/Disk", "", {}},
    {"/", "/home/u/a", "/home/u/a"},
    {"/", "/", "/"},
    {"", "/home/u", "/home/u"},
};

TEST(VolumePathTest, AVolumeConvertsBothWays) {
    for (const auto& c : kLocalCases) {
        SCOPED_TRACE(std::string(c.local) + " on " + c.mountPoint);
        const MountedVolume volume(c.mountPoint);
        const auto path = volume.fromLocal(c.local);
        EXPECT_EQ(textOf(path), c.path);
        if (path) {
            // The way back yields the plain spelling, so "/media/u/Disk/a//b/" is compared as
            // "/media/u/Disk/a/b".
            EXPECT_EQ(volume.toLocal(*path), plainLocalPath(c.local));
        }
    }
    EXPECT_EQ(MountedVolume("/media/u/Disk/").mountPoint(), "/media/u/Disk");
    // A mount point that is not absolute falls back to the root.
    EXPECT_EQ(MountedVolume("relative").mountPoint(), "/");
    // Joining must neither double the slash under a root mount nor leave one at the end when the
    // path is the volume's root.
    EXPECT_EQ(MountedVolume("/").toLocal(*VolumePath::parse("/a")), "/a");
    EXPECT_EQ(MountedVolume("/m").toLocal(VolumePath()), "/m");
}

}  // namespace
