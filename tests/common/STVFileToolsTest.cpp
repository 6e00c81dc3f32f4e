/*
 * Exercises the file helpers against real files, links, folders and processes. Checks on path and
 * name texts mostly need no disk; the others build their own items in a temporary folder or in a
 * SandboxTest fixture, whose SetUp lays out what the expected results name. Where many inputs
 * share one check, a table holds them and a loop names the failing row. Listings are sorted before
 * comparing, because a folder is read in no fixed order.
 */
#include "common/STVFileTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "TestEnvironment.h"

namespace fs = std::filesystem;
using testing_support::capturedLog;
using testing_support::occurrences;
using testing_support::SandboxTest;
using testing_support::ScopedWorkingFolder;
using testing_support::TemporaryFolder;

namespace {

const char kMD5Error[] = "ERROR GETTING FILE MD5";
// Has the full shape the ignore rule asks for: hexadecimal groups of 8, 4, 4, 4 and 12 digits,
// then .db. Some tests append -journal to it, which must be ignored as well.
const char kDatabase[] = "Stovari-Account-0A1B2C3D-0000-1111-2222-333344445555.db";

std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Gets a digest from the md5sum command, independent of the code under test, for content whose
// digest is not written down here. The first 32 characters of the output are the digest; the file
// name after them is left unread. The path is put in single quotes, so it must not contain one. If
// the pipe cannot be opened, the result is empty.
std::string md5sum(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char digest[33] = {};
    if (pipe == nullptr) return "";
    size_t got = fread(digest, 1, 32, pipe);
    pclose(pipe);
    return std::string(digest, got);
}

}  // namespace

// Both texts are tidied before comparing: /a/../b becomes /b, outside /a, while /a/b/.. becomes /a
// and belongs to it. The comparison goes by whole components, so /ab is not in /a although the
// text starts alike, and a folder belongs to itself.
TEST(STVFileToolsTest, BelongingComparesWholeStandardisedComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool belongs;
    } cases[] = {
        {"/a/b", "/a", true},        {"/a/b", "/", true},        {"/a", "/a", true},
        {"/a/", "/a", true},         {"/a", "/a/", true},        {"/a/b/c/d", "/a/b", true},
        {"/ab", "/a", false},        {"/a", "/a/b", false},      {"/a/../b", "/a", false},
        {"/a/./b//c", "/a/b", true}, {"/a/b/..", "/a", true},    {"/", "/", true},
        {"/anything", "", true},  // an empty folder text stands for the root
        {"rel/x", "rel", true},      {"rel", "relative", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(STVFileTools::filePath(c.path, c.folder), c.belongs)
            << c.path << " in " << c.folder;
    }
    // Both /a/b and /a contain /a/b/c, and the inner one, listed first, is expected. A path that
    // no entry contains gives no value rather than an empty text.
    std::vector<std::string> containers = {"/x", "/a/b", "/a"};
    EXPECT_EQ(STVFileTools::getContainerOfFileWithPath("/a/b/c", containers), "/a/b");
    EXPECT_EQ(STVFileTools::getContainerOfFileWithPath("/a/c", containers), "/a");
    EXPECT_EQ(STVFileTools::getContainerOfFileWithPath("/ab", containers), std::nullopt);
}

TEST(STVFileToolsTest, PathTextsAndAttributes) {
    TemporaryFolder folder;
    std::string file = folder / "file.txt";
    std::ofstream(file) << "12345";
    fs::create_symlink("file.txt", folder / "link");
    struct Case {
        const char* path;
        const char* name;
    } names[] = {{"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"/", "/"}, {"name", "name"}, {"", ""}};
    for (const auto& c : names) {
        EXPECT_EQ(STVFileTools::shortFileNameForAbsolutePath(c.path), c.name) << c.path;
    }
    EXPECT_EQ(STVFileTools::fileSize(file), 5u);
    EXPECT_EQ(STVFileTools::fileSize(folder / "link"), 8u);  // the link's own size
    EXPECT_EQ(STVFileTools::fileSize(folder / "missing"), 0u);

    // UTIME_OMIT leaves the access time alone, so only the modification time is set. 1700000000 s
    // plus 250000000 ns is 1700000000250 ms, so a helper that dropped the fraction of a second
    // would fail here.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto modified = STVFileTools::fileLastModificationDate(file);
    ASSERT_TRUE(modified);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(modified->time_since_epoch()).count(),
        1700000000250);
    EXPECT_FALSE(STVFileTools::fileLastModificationDate(folder / "missing"));
    EXPECT_EQ(STVFileTools::fileURLToString("/a b/c"), "/a b/c");
}

// With HOME unset the answer is null and not a folder found some other way, so a caller has to
// check the pointer before building a string from it.
TEST(STVFileToolsTest, HomeDirectoryIsHomeOnly) {
    testing_support::ScopedEnvironment environment;
    environment.set("HOME", "/some/home");
    EXPECT_STREQ(STVFileTools::homeDirectoryCString(), "/some/home");
    environment.unset("HOME");
    EXPECT_EQ(STVFileTools::homeDirectoryCString(), nullptr);
}

TEST(STVFileToolsTest, EqualPathsAfterNormalisingAndOptionallyResolvingLinks) {
    TemporaryFolder folder;
    fs::create_directories(folder / "real/sub");
    fs::create_directory_symlink("real", folder / "alias");
    std::string base = folder.path();
    // The row with the bare name real is read against the current folder, so it holds only while
    // base is the working folder.
    ScopedWorkingFolder here(base);
    struct Case {
        std::string a, b;
        bool equal, equalResolved;
    } cases[] = {
        {base + "/real", base + "/real/", true, true},
        {base + "/real/./sub", base + "/real/sub/x/..", true, true},
        {base + "//real", "real", true, true},  // relative to the working folder
        {base + "/alias/sub", base + "/real/sub", false, true},
        {base + "/alias/missing", base + "/real/missing", false, true},
        {base + "/real", base + "/real/sub", false, false},
    };
    // Without the third argument only the text is normalised, so alias/sub and real/sub differ.
    // With it links are resolved first and the two match, even for alias/missing, where only the
    // leading part of the path exists.
    for (const auto& c : cases) {
        EXPECT_EQ(STVFileTools::path(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(STVFileTools::path(c.a, c.b, true), c.equalResolved) << c.a << " vs " << c.b;
    }
}

TEST(STVFileToolsTest, IgnoredNamesAndExtensions) {
    struct Case {
        std::string name;
        bool ignored;
    } cases[] = {
        {"movie.PART", true},
        {"movie.dtapart", true},
        {"part", false},
        {"movie.partial", false},
        {"a.part.txt", false},
        {kDatabase, true},
        {std::string(kDatabase) + "-journal", true},
        {"stovari-account-0a1b2c3d-0000-1111-2222-333344445555.db-journal", true},
        {"Stovari-Account-0A1B2C3D-0000-1111-2222-33334444555.db", false},  // one digit short
        {"xStovari-Account-0A1B2C3D-0000-1111-2222-333344445555.db", false},
        {"notes.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(STVFileTools::quickCheckIfFileShouldBeIgnoredByName(c.name), c.ignored) << c.name;
    }
}

// Builds a tree in which the ignore rules have something to act on. The folder a.part and the file
// a.PART show whether a rule looks at the kind of item or just at its name; the two can lie side
// by side only on a file system that tells upper and lower case apart.
class STVFileToolsTreeTest : public SandboxTest {
  protected:
    // inc/ is a folder the user included; the rest lies below it.
    void SetUp() override {
        for (const char* folder : {"inc/a.part", "inc/.hidden/deep", "inc/plain", "inc/sub"}) {
            fs::create_directories(tmp() + "/" + folder);
        }
        for (const char* file : {"inc/a.PART", "inc/notes.txt", "inc/.dotfile", "inc/sub/f.txt",
                                 "inc/.hidden/deep/f.txt", "inc/plain/f.dtapart"}) {
            writeFile(tmp() + "/" + file, "x");
        }
        writeFile(path(std::string("inc/") + kDatabase + "-journal"), "x");
        // Link targets are relative to inc, where the links lie. One leads to a folder and the
        // other to a file, yet the scans below must list both among the items that are no folders.
        fs::create_directory_symlink("plain", path("inc/plain-link"));
        fs::create_symlink("notes.txt", path("inc/notes-link"));
    }
    std::string path(const std::string& relative) const { return tmp() + "/" + relative; }
};

// Two rules are compared on the same items. The first looks at the item alone, so f.txt in
// .hidden/deep passes. The second also takes in the folders between the item and the included
// folder, and there .hidden makes it ignored.
TEST_F(STVFileToolsTreeTest, IgnoreRulesForExistingItemsAndBelowAnIncludedFolder) {
    struct Case {
        const char* item;
        bool ignoredIfExists;
        bool ignoredBelowIncluded;
    } cases[] = {
        {"inc/notes.txt", false, false},
        {"inc/a.PART", true, true},
        {"inc/a.part", false, true},  // a folder: kept by the first, not by the second rule
        {"inc/.dotfile", true, true},
        {"inc/.hidden", true, true},
        {"inc/.hidden/deep/f.txt", false, true},  // only its invisible parent hides it
        {"inc/plain/f.dtapart", true, true},
        {"inc/gone.part", true, true},  // a missing item is judged by its name
        {"inc/gone.txt", false, false},
        {"inc/plain-link", false, false},
        {"inc", false, false},  // the included folder itself
    };
    std::string included = path("inc");
    for (const auto& c : cases) {
        EXPECT_EQ(STVFileTools::fileShouldBeIgnoredIfExistsAtPath(path(c.item)), c.ignoredIfExists)
            << c.item;
        // Given the same path twice, the two-argument form must agree with the one-argument form.
        EXPECT_EQ(STVFileTools::fileShouldBeIgnoredIfExistsAtPath(path(c.item), path(c.item)),
                  c.ignoredIfExists)
            << c.item;
        EXPECT_EQ(STVFileTools::fileShouldBeIgnored(path(c.item), included), c.ignoredBelowIncluded)
            << c.item;
    }
    // The included folder and what lies above it are never tested, even when invisible.
    EXPECT_FALSE(
        STVFileTools::fileShouldBeIgnored(path("inc/.hidden/deep/f.txt"), path("inc/.hidden")));
    EXPECT_TRUE(
        STVFileTools::quickCheckIfExistingFileShouldBeFilteredAtPath(path("inc/.hidden"), true));
    EXPECT_FALSE(
        STVFileTools::quickCheckIfExistingFileShouldBeFilteredAtURL(path("inc/.missing"), false));
}

// One function lists folders and the other the remaining items, and neither goes below inc. The
// second leaves out a.PART and the database journal by their names and .dotfile as invisible;
// sub/f.txt is missing because it lies one level deeper.
TEST_F(STVFileToolsTreeTest, ScansListOneLevelOfVisibleNotIgnoredItems) {
    // A folder is never ignored by its name, only by being invisible.
    const auto subfolders = sorted({path("inc/a.part"), path("inc/plain"), path("inc/sub")});
    EXPECT_EQ(sorted(STVFileTools::scanURLIgnoringExtras(path("inc"))), subfolders);
    // A link is no folder here, whatever it points at.
    EXPECT_EQ(sorted(STVFileTools::scanURLIgnoringExtrasAndDirs(path("inc"))),
              sorted({path("inc/notes-link"), path("inc/notes.txt"), path("inc/plain-link")}));
    // Paths come out standardised; the flag has no effect.
    EXPECT_EQ(sorted(STVFileTools::scanURLIgnoringExtras(path("inc/sub/../") + "/", false)),
              subfolders);
    EXPECT_EQ(STVFileTools::scanURLIgnoringExtrasAndDirs(path("inc/sub"), false),
              std::vector<std::string>{path("inc/sub/f.txt")});
    // An empty or missing folder path gives an empty list, so the caller cannot tell it from a
    // folder without matching items.
    EXPECT_TRUE(STVFileTools::scanURLIgnoringExtras("").empty());
    EXPECT_TRUE(STVFileTools::scanURLIgnoringExtras(path("missing")).empty());
}

// Provides the kinds of entry that a listing has to tell apart: plain and hidden files, a folder,
// links to a folder and to a file, a chain of links, and links that lead nowhere. The folder
// itself can also be reached through a link.
class STVFileToolsListingTest : public SandboxTest {
  protected:
    void SetUp() override {
        fs::create_directories(path("real/dir"));
        fs::create_directories(path("elsewhere"));
        writeFile(path("real/file.txt"), "x");
        writeFile(path("real/.hidden.txt"), "x");
        writeFile(path("elsewhere/target.txt"), "x");
        // A relative target counts from the folder that holds the link, so ../elsewhere read from
        // real is the folder beside it. The chain runs from filelink to filelink2 and on to
        // elsewhere/target.txt.
        fs::create_directory_symlink("../elsewhere", path("real/dirlink"));
        fs::create_symlink(path("real/filelink2"), path("real/filelink"));  // a chain of two
        fs::create_symlink("../elsewhere/target.txt", path("real/filelink2"));
        fs::create_symlink("nowhere", path("real/dangling"));
        // Each of these two links names the other, so following them never arrives at an item and
        // resolving fails, as it does for dangling.
        fs::create_symlink("loop-b", path("real/loop-a"));
        fs::create_symlink("loop-a", path("real/loop-b"));
        fs::create_directory_symlink("real", path("folderlink"));
    }
    std::string path(const std::string& relative) const { return tmp() + "/" + relative; }
    // Turns short names into full paths, sorted like the listing they are compared with. Repeats
    // are kept, which the case with resolved paths relies on.
    std::vector<std::string> in(std::initializer_list<const char*> names) const {
        std::vector<std::string> paths;
        for (const char* name : names) paths.push_back(path(name));
        return sorted(paths);
    }
};

// Links that resolve are judged by what they lead to: dirlink goes when folders are skipped,
// filelink when files are. If resolving is on, skipSymlinks decides only about links that cannot
// be resolved, so with files and folders skipped just dangling and the two loop links remain. With
// resolved paths target.txt appears twice, once for filelink and once for filelink2.
TEST_F(STVFileToolsListingTest, ListingFollowsLinksAsToldAndFiltersByKindAndMask) {
    struct Case {
        const char* what;
        // The mask is matched against the entry's own name and not its target's: *.txt leaves out
        // filelink although it leads to target.txt. Each ? stands for exactly one character, so
        // fil?link? takes filelink2 but not filelink.
        std::optional<std::string> mask;
        bool skipDirectories, skipFiles, resolveSymlinks, skipSymlinks, useResolvedPaths;
        std::vector<std::string> expected;
    } cases[] = {
        {"defaults: resolved links under their own names, unresolvable ones left out", std::nullopt,
         false, false, true, true, false,
         in({"real/dir", "real/file.txt", "real/.hidden.txt", "real/dirlink", "real/filelink",
             "real/filelink2"})},
        {"resolved paths", std::nullopt, false, false, true, true, true,
         in({"real/dir", "real/file.txt", "real/.hidden.txt", "elsewhere", "elsewhere/target.txt",
             "elsewhere/target.txt"})},
        {"no folders", std::nullopt, true, false, true, true, false,
         in({"real/file.txt", "real/.hidden.txt", "real/filelink", "real/filelink2"})},
        {"no files", std::nullopt, false, true, true, true, false,
         in({"real/dir", "real/dirlink"})},
        {"links kept as links", std::nullopt, false, false, false, false, false,
         in({"real/dir", "real/file.txt", "real/.hidden.txt", "real/dirlink", "real/filelink",
             "real/filelink2", "real/dangling", "real/loop-a", "real/loop-b"})},
        {"unresolved links skipped", std::nullopt, false, false, false, true, false,
         in({"real/dir", "real/file.txt", "real/.hidden.txt"})},
        {"dangling and looping links kept when resolution fails", std::nullopt, true, true, true,
         false, false, in({"real/dangling", "real/loop-a", "real/loop-b"})},
        {"mask is case-sensitive", std::string("*.txt"), false, false, true, true, false,
         in({"real/file.txt", "real/.hidden.txt"})},
        {"mask with one-character wildcards", std::string("fil?link?"), false, false, true, true,
         false, in({"real/filelink2"})},
        {"mask in capitals matches nothing",
         std::string("*.TXT"),
         false,
         false,
         true,
         true,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is reached through a link: its own links are resolved first.
        auto listed = STVFileTools::getContentsOfDirectory(
            path("folderlink"), c.mask, c.skipDirectories, c.skipFiles, c.resolveSymlinks,
            c.skipSymlinks, c.useResolvedPaths);
        EXPECT_EQ(sorted(listed), c.expected);
    }
    // Of the names ending in link, dirlink falls out because it leads to a folder and folders are
    // skipped here.
    EXPECT_EQ(sorted(STVFileTools::getContentsOfDirectory(path("real"), "*link", true)),
              in({"real/filelink"}));
    EXPECT_TRUE(STVFileTools::getContentsOfDirectory(path("missing")).empty());
}

TEST(STVFileToolsTest, MD5OfWholeFilesOrTheErrorText) {
    TemporaryFolder folder;
    std::ofstream(folder / "empty");
    std::ofstream(folder / "fox") << "The quick brown fox jumps over the lazy dog";
    {
        // Several pieces and a short last one.
        std::ofstream big(folder / "big", std::ios::binary);
        for (int i = 0; i < 50000; ++i) big.put(static_cast<char>(i * 7));
    }
    EXPECT_EQ(STVFileTools::getMD5FromFile(folder / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(STVFileTools::getMD5FromFile(folder / "fox"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(STVFileTools::getMD5FromFile(folder / "big"), md5sum(folder / "big"));

    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing here
    // does, so a helper that opened it the plain way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string what, path;
    } failures[] = {
        {"missing", folder / "missing"},
        {"a folder", folder.path()},
        {"a FIFO, which would block", folder / "fifo"},
        // Opens as a regular file, then every read fails: no digest of what was read so far.
        {"a read that fails", "/proc/self/mem"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(STVFileTools::getMD5FromFile(c.path), kMD5Error) << c.what;
    }
}

TEST(STVFileToolsTest, UUIDsAreRandomVersionFourInUpperCase) {
    // The 4 that starts the third group is the version, and the 8, 9, A or B that starts the
    // fourth is the variant; the other digits are free.
    std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string uuid = STVFileTools::getUUID();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    // A set drops repeats, so a single duplicate among the 100 ids would leave fewer entries.
    EXPECT_EQ(seen.size(), 100u);
}

// Ids are drawn from blocks of random bytes kept by each thread: another thread, and a child
// made by fork (which copies the parent's blocks), must still draw ids of their own.
TEST(STVFileToolsTest, UUIDsOfOtherThreadsAndOfForkedChildrenAreTheirOwn) {
    std::set<std::string> seen{STVFileTools::getUUID()};
    std::string fromThread;
    // Joining at once means the thread has finished writing fromThread before it is read, and that
    // no second thread is running when fork is called.
    std::thread([&] { fromThread = STVFileTools::getUUID(); }).join();
    EXPECT_TRUE(seen.insert(fromThread).second) << fromThread;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so it runs no exit handlers, does not write out buffers copied
    // from the parent and never goes on to the remaining tests.
    if (child == 0) {
        const std::string uuid = STVFileTools::getUUID();
        const bool written =
            write(pipeFds[1], uuid.data(), uuid.size()) == static_cast<ssize_t>(uuid.size());
        _exit(written ? 0 : 1);
    }
    // The parent gives up its write end before reading. Otherwise, if the child ended without
    // writing, read would wait for ever, because the parent itself still held the pipe open; now
    // it returns 0 and the length check fails.
    close(pipeFds[1]);
    // An id has 32 digits and 4 hyphens, so 36 characters. No terminating zero is sent, hence the
    // string below is built with an explicit length.
    char text[36] = {};
    const ssize_t got = read(pipeFds[0], text, sizeof text);
    close(pipeFds[0]);
    int status = 0;
    // Collects the child before an assertion can leave the test, so no finished process stays
    // behind.
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof text));
    const std::string fromChild(text, sizeof text);
    EXPECT_TRUE(seen.insert(fromChild).second) << fromChild;
    // The parent's next id is the one a copied block would have given the child.
    EXPECT_NE(STVFileTools::getUUID(), fromChild);
}

TEST(STVFileToolsTest, FoldersGetExactlyTheAskedModeWhateverTheUmask) {
    TemporaryFolder folder;
    // This mask would cut a plain mkdir with 0755 down to 0700, so the modes checked below show
    // that the umask has no say. It applies to the whole process and must be put back; the checks
    // in between are EXPECT, which does not leave the test on failure.
    mode_t old = umask(0077);
    EXPECT_TRUE(STVFileTools::makeDirectoryWithPath(folder / "one", 0755));
    EXPECT_FALSE(STVFileTools::makeDirectoryWithPath(folder / "one", 0755));  // exists
    EXPECT_FALSE(STVFileTools::makeDirectoryWithPath(folder / "a/b", 0755));  // no parent
    // The form with the flag creates missing parents and accepts a folder that already exists. The
    // repeat with 0700 succeeds but leaves the mode at 0775, as the check on the created folders
    // shows. A file in the way, as target or as parent, is still a failure.
    EXPECT_TRUE(STVFileTools::makeDirectoryWithPath(folder / "a/b/c", true, 0775));
    EXPECT_TRUE(STVFileTools::makeDirectoryWithPath(folder / "a/b/c", true, 0700));  // exists
    std::ofstream(folder / "file");
    EXPECT_FALSE(STVFileTools::makeDirectoryWithPath(folder / "file", true, 0755));
    EXPECT_FALSE(STVFileTools::makeDirectoryWithPath(folder / "file/x", true, 0755));
    umask(old);
    // Masking with 07777 keeps the permission and special bits and drops the file type. For a path
    // that does not exist the zeroed struct gives 0, which matches none of the expected modes.
    auto mode = [](const std::string& path) {
        struct stat info {};
        stat(path.c_str(), &info);
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(folder / "one"), 0755u);
    for (const char* created : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode(folder / created), 0775u);

    EXPECT_TRUE(STVFileTools::changeModeOfFileAtPath(folder / "file", 0640));
    EXPECT_EQ(mode(folder / "file"), 0640u);
    EXPECT_FALSE(STVFileTools::changeModeOfFileAtPath(folder / "missing", 0640));
    STVFileTools::hideFileAtPath(folder / "file");  // nothing to hide with; must not harm
    EXPECT_TRUE(fs::exists(folder / "file"));
}

// The destination gets a folder of its own, so that anything else a copy leaves behind shows up in
// copiesFolder().
class STVFileToolsBackupTest : public SandboxTest {
  protected:
    void SetUp() override {
        source_ = tmp() + "/source.db";
        destination_ = tmp() + "/copies/source.db.backup";
        std::string content(100000, 'a');
        // Every 97th byte gets a value taken from its position, so the content is not one repeated
        // byte and pieces in the wrong place can show up in the comparison.
        for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>(i);
        writeFile(source_, content);
        fs::permissions(source_, fs::perms(0640));
        fs::create_directories(tmp() + "/copies");
    }
    std::vector<std::string> copiesFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp() + "/copies")) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    std::string source_, destination_;
};

TEST_F(STVFileToolsBackupTest, VerifiedCopyLandsOnlyOnAFreeName) {
    EXPECT_TRUE(STVFileTools::backupFileWithPath(source_, destination_));
    EXPECT_EQ(readFile(destination_), readFile(source_));
    EXPECT_EQ(fs::status(destination_).permissions(), fs::perms(0640));
    EXPECT_EQ(copiesFolder(), std::vector<std::string>{"source.db.backup"});

    // An existing destination is never replaced, and no temporary copy stays behind.
    writeFile(destination_, "older copy");
    EXPECT_FALSE(STVFileTools::backupFileWithPath(source_, destination_));
    EXPECT_EQ(readFile(destination_), "older copy");
    fs::remove(destination_);
    fs::create_symlink(tmp() + "/elsewhere", destination_);
    // A test that followed the link would find nothing at its target, take the name as free and
    // might write through it. The link itself has to count as taken, so elsewhere must not appear.
    EXPECT_FALSE(STVFileTools::backupFileWithPath(source_, destination_));
    EXPECT_FALSE(fs::exists(tmp() + "/elsewhere"));
    fs::remove(destination_);

    EXPECT_FALSE(STVFileTools::backupFileWithPath(tmp() + "/missing", destination_));
    EXPECT_FALSE(STVFileTools::backupFileWithPath(tmp(), destination_));  // no regular file
    EXPECT_FALSE(STVFileTools::backupFileWithPath(source_, tmp() + "/no/folder/copy"));
    EXPECT_TRUE(copiesFolder().empty());
}

// The form with a number of attempts also logs and cleans up. However many attempts fail, one
// warning is written and whatever lies at the destination is removed, even an older copy that was
// there before the call. Zero attempts count as a failure too, so a caller must not name a file it
// wants to keep.
TEST_F(STVFileToolsBackupTest, FailedAttemptsAreLoggedAndTheDestinationRemoved) {
    const std::string warning =
        "[WARN] Can not back up file `" + source_ + "' to `" + destination_ + "'";
    const std::string removalError = "[ERROR] Can not remove illformed backed up file: `";
    struct Case {
        const char* what;
        bool destinationExists;
        unsigned attempts;
        bool succeeds;
    } cases[] = {
        {"a free destination", false, 3, true},
        {"an existing destination fails every attempt", true, 3, false},
        {"no attempt at all", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.destinationExists) writeFile(destination_, "older copy");
        bool succeeded = false;
        std::string log = capturedLog([&] {
            succeeded = STVFileTools::backupFileWithPath(source_, destination_, c.attempts);
        });
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(occurrences(log, warning), c.succeeds ? 0u : 1u) << log;
        EXPECT_EQ(occurrences(log, removalError), 0u) << log;
        EXPECT_EQ(fs::exists(destination_), c.succeeds);
        // The row that succeeds leaves its copy behind, so the name is freed for the next one.
        // After a failed row nothing is there and remove does nothing.
        fs::remove(destination_);
    }

    // Nothing was placed at the destination, so there is nothing ill-formed to remove.
    std::string log = capturedLog([&] {
        EXPECT_FALSE(STVFileTools::backupFileWithPath(tmp() + "/missing", destination_, 2));
    });
    EXPECT_EQ(occurrences(log, "[WARN] Can not back up file `"), 1u) << log;
    EXPECT_EQ(occurrences(log, removalError), 0u) << log;

    // A destination that cannot be removed is reported.
    fs::create_directories(destination_ + "/content");
    // A folder with something in it resists a plain removal, which makes the clean-up step itself
    // fail. The error is logged once and the content survives.
    log = capturedLog(
        [&] { EXPECT_FALSE(STVFileTools::backupFileWithPath(source_, destination_, 1)); });
    EXPECT_EQ(occurrences(log, removalError + destination_ + "'"), 1u) << log;
    EXPECT_TRUE(fs::exists(destination_ + "/content"));
}
