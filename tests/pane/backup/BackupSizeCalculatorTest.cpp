/*
 * Checks the running size total of the checked folders against real files in a scratch volume.
 * Each test queues requests with pathWasChecked() and pathWasUnchecked(), waits in settled() until
 * the walk has ended, and compares the total with what find counts or with a sum worked out from
 * the fixture's file sizes. The walk runs on its own, but warnings about unreadable folders arrive
 * through the manual main queue, so a test must run that queue before it can see them.
 */
#include "pane/backup/BackupSizeCalculator.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>

#include "FolderFixture.h"
#include "pane/backup/FolderTreeNode.h"
#include "support/ManualMainQueue.h"
#include "support/Waiting.h"

namespace {

using backuptesting::FolderFixture;

// Shell quoting for the paths handed to find.
std::string quoted(const std::string& text) {
    // Inside single quotes the shell takes everything literally except the quote itself. Each one
    // therefore closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// What find counts for a checked folder less the unchecked ones inside it: the regular files
// outside hidden folders, hidden files left out.
int64_t findTotal(const std::string& folder, const std::vector<std::string>& unchecked = {}) {
    // The pattern drops any path with a part that starts with a dot, which covers hidden files and
    // all inside hidden folders. It also looks at the part above the folder, so the volume must
    // not lie under a hidden folder or the sum would be 0.
    std::string command = "find " + quoted(folder) + " -type f ! -path '*/.*'";
    // The first pattern excludes the path itself and the second what is below it. The slash keeps
    // a neighbour with a longer name, such as "Photos 2008" beside "Photos", in the count. Both
    // are glob patterns, so names with *, ? or [ would match more than themselves.
    for (const auto& inner : unchecked)
        command += " ! -path " + quoted(inner) + " ! -path " + quoted(inner + "/*");
    // The doubled backslash leaves \n for find to interpret, giving one size per line for fscanf
    // to read.
    command += " -printf '%s\\n'";
    FILE* output = popen(command.c_str(), "r");
    EXPECT_NE(output, nullptr);
    int64_t total = 0;
    long long size = 0;
    while (output && fscanf(output, "%lld", &size) == 1) total += size;
    if (output) {
        // A failing find, for instance on a folder it cannot read, would give too small a sum, so
        // its exit status counts as well.
        EXPECT_EQ(pclose(output), 0) << command;
    }
    return total;
}

class Warnings : public BackupSizeCalculatorDelegate {
  public:
    void showMessageUnaccessibleFoldersSelected() override { shown = true; }
    void hideMessageUnaccessibleFoldersSelected() override { shown = false; }
    // Empty until the first message arrives. A wait for false therefore needs a real hide message
    // and cannot pass on the initial state.
    std::optional<bool> shown;
};

class BackupSizeCalculatorTest : public ::testing::Test {
  protected:
    // The sizes are chosen so that a wrong sum points to its file. Photos counts 100 + 1000 + 10 =
    // 1110, Photos 2008 counts 200 and Docs 3 + 40 = 43, together 1353. The 7 and 5000 bytes are
    // hidden and must never show up.
    void SetUp() override {
        volume.file("Photos/a", 100);
        volume.file("Photos/.e", 7);
        volume.file("Photos/.hidden/d", 5000);
        volume.file("Photos/Old/b", 1000);
        volume.file("Photos/Old/Older/c", 10);
        volume.file("Photos 2008/f", 200);
        volume.file("Docs/g", 3);
        volume.file("Docs/Work/h", 40);
        volume.folders({"Docs/Empty"});
        calculator.setDelegate(&warnings);
        calculator.startWorking();
    }

    // The total once every request is handled and the walk has ended.
    int64_t settled() {
        // On a timeout this records a failure and still returns the total reached so far.
        EXPECT_TRUE(testsupport::eventually([&] { return !calculator.isCalculationInProgress(); }));
        return calculator.getSummarySize();
    }
    std::string at(const std::string& relative) const { return volume.path(relative); }

    FolderFixture volume;
    testsupport::ManualMainQueue mainQueue;
    Warnings warnings;
    // Declared last so that it is destroyed first, while the queue, the delegate and the folders
    // it uses still exist.
    BackupSizeCalculator calculator{mainQueue};
};

TEST_F(BackupSizeCalculatorTest, TheTotalIsWhatFindCountsForTheSelection) {
    calculator.pathWasChecked(at("Photos"));
    calculator.pathWasChecked(at("Docs"));
    // Takes off Old/b and Old/Older/c, which leaves 100 of Photos; with the 43 of Docs that makes
    // 143.
    calculator.pathWasUnchecked(at("Photos/Old"));
    EXPECT_EQ(settled(), findTotal(at("Photos"), {at("Photos/Old")}) + findTotal(at("Docs")));
    EXPECT_EQ(settled(), 143);

    // Checking the volume adds only what was not counted yet.
    calculator.pathWasChecked(volume.root());
    // Checking the root also lifts the exclusion of Photos/Old: 143 + 1010 + 200 = 1353.
    EXPECT_EQ(settled(), findTotal(volume.root()));
    // A link counts with its own size; what it points to is neither counted nor entered.
    symlink(at("Photos").c_str(), at("Docs/Work/to-photos").c_str());
    // The link was made after Docs had been counted, so Docs is unchecked and checked again to
    // have it walked anew. find's -type f passes over links, which is why the link's own size from
    // lstat() is added to the expected sum.
    calculator.pathWasUnchecked(at("Docs"));
    calculator.pathWasChecked(at("Docs"));
    struct stat link;
    ASSERT_EQ(lstat(at("Docs/Work/to-photos").c_str(), &link), 0);
    EXPECT_EQ(settled(), findTotal(volume.root()) + link.st_size);
}

// What the sheet shows is what will be backed up: a file system mounted inside the volume
// (/proc, /run, another disk under "/") is no part of it.
TEST_F(BackupSizeCalculatorTest, TheTreeAndTheSizesStopAtTheVolumesOwnFileSystem) {
    // Measured before the mount, because find would descend into the mounted file system and count
    // the 4096 bytes there.
    const int64_t own = findTotal(volume.root());
    volume.folders({"Docs/Mounted"});
    // Mounting takes privileges that a test run may lack, so the test is skipped there.
    if (mount("stovari-test", at("Docs/Mounted").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a memory file system here";
    volume.file("Docs/Mounted/inside", 4096);
    volume.folders({"Docs/Mounted/Deeper"});

    // The mounted folder is missing from the tree as well, and so is the file "g", since only
    // folders are listed.
    EXPECT_EQ(FolderTreeNode::contentOfFolder(at("Docs")),
              (std::vector<std::string>{at("Docs/Empty"), at("Docs/Work")}));
    calculator.pathWasChecked(volume.root());
    EXPECT_EQ(settled(), own);
    // A detaching unmount succeeds even if something still has the folder open, so the scratch
    // volume can be removed afterwards.
    umount2(at("Docs/Mounted").c_str(), MNT_DETACH);
}

// "Photos" is a textual prefix of "Photos 2008", so a comparison of paths without the separator
// would take the neighbour's 200 bytes off too.
TEST_F(BackupSizeCalculatorTest, UncheckingTakesOffTheFolderAndAllInsideButNoNeighbour) {
    calculator.pathWasChecked(at("Photos"));
    calculator.pathWasChecked(at("Photos 2008"));
    EXPECT_EQ(settled(), 1310);
    calculator.pathWasUnchecked(at("Photos"));
    EXPECT_EQ(settled(), 200);
    // Twice the same folder counts once.
    calculator.pathWasChecked(at("Docs"));
    calculator.pathWasChecked(at("Docs"));
    EXPECT_EQ(settled(), 243);
    // "/" lies above the volume and was never checked itself, yet unchecking it takes off all that
    // lies inside.
    calculator.pathWasUnchecked("/");
    EXPECT_EQ(settled(), 0);
}

TEST_F(BackupSizeCalculatorTest, RequestsTakeEffectInTheOrderTheyWereMade) {
    struct Step {
        bool check;
        const char* folder;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int64_t expected;
    };
    // The sums build on a = 100, Old/b = 1000 and Old/Older/c = 10 in Photos. In the last case
    // Photos gives 1110, excluding Old leaves 100, and checking Older inside it brings back 10,
    // hence 110; applied in another order the same three requests would give another sum.
    const Case cases[] = {
        // As a stored selection is handed over: the folder, then its exclusions.
        {"an exclusion inside a checked folder holds for the whole walk",
         {{true, "Photos"}, {false, "Photos/Old"}},
         100},
        {"a folder checked after an exclusion around it counts",
         {{true, "Photos"}, {false, "Photos"}, {true, "Photos/Old"}},
         1010},
        {"checking and unchecking before the walk reaches it counts nothing",
         {{true, "Docs"}, {false, "Docs"}},
         0},
        {"unchecking then checking the same folder counts it",
         {{false, "Docs"}, {true, "Docs"}},
         43},
        {"checking a folder again drops the exclusions inside it",
         {{true, "Photos"}, {false, "Photos/Old"}, {false, "Photos/Old/Older"}, {true, "Photos"}},
         1110},
        {"a folder checked inside an excluded one counts",
         {{true, "Photos"}, {false, "Photos/Old"}, {true, "Photos/Old/Older"}},
         110},
    };
    for (const Case& c : cases) {
        // Empties the selection, since all cases share one calculator and the exclusions of one
        // would carry over into the next.
        calculator.userWasUncheckedAll();
        for (const Step& step : c.steps) {
            if (step.check)
                calculator.pathWasChecked(at(step.folder));
            else
                calculator.pathWasUnchecked(at(step.folder));
        }
        EXPECT_EQ(settled(), c.expected) << c.what;
    }
}

TEST_F(BackupSizeCalculatorTest, UncheckingAllEmptiesEverything) {
    calculator.pathWasChecked(at("Photos"));
    calculator.pathWasChecked(at("Docs"));
    EXPECT_EQ(settled(), 1153);
    calculator.userWasUncheckedAll();
    EXPECT_TRUE(testsupport::eventually([&] { return calculator.getSummarySize() == 0; }));
    calculator.pathWasChecked(at("Docs/Work"));
    // Only the 40 bytes of Docs/Work count; the 3 bytes of Docs/g would betray a selection that
    // had survived.
    EXPECT_EQ(settled(), 40);
}

TEST_F(BackupSizeCalculatorTest, AStoppedCalculatorHandlesNothingUntilStartedAfresh) {
    calculator.pathWasChecked(at("Docs"));
    EXPECT_EQ(settled(), 43);
    // This request may be waiting or half done when the stop comes, and in either case it must
    // leave nothing behind.
    calculator.pathWasChecked(at("Photos"));
    calculator.stopWorking();
    EXPECT_FALSE(calculator.isCalculationInProgress());
    EXPECT_FALSE(calculator.isWorking());
    calculator.pathWasChecked(at("Photos 2008"));
    EXPECT_FALSE(calculator.isCalculationInProgress());

    calculator.startWorking();
    EXPECT_TRUE(calculator.isWorking());
    // A restart forgets the 43 bytes counted earlier. The 200 reached below shows that neither the
    // interrupted request nor the one made while stopped was kept for later.
    EXPECT_EQ(calculator.getSummarySize(), 0);
    calculator.pathWasChecked(at("Photos 2008"));
    EXPECT_EQ(settled(), 200);
}

TEST_F(BackupSizeCalculatorTest, UnreadableFoldersAddNothingAndRaiseTheWarningWhileChecked) {
    volume.file("Docs/Locked/secret", 9000);
    volume.file("Docs/Locked/Inner/more", 9000);
    volume.file("Docs/unreadable", 500);
    // The permissions go last, because nothing more could be created in the locked folder by an
    // ordinary user.
    chmod(at("Docs/Locked").c_str(), 0);
    chmod(at("Docs/unreadable").c_str(), 0);
    // Root reads files whatever their permissions, so the calculator has to run as an ordinary
    // user for the folder to be locked at all.
    backuptesting::OrdinaryUser ordinary;
    if (!ordinary.available()) GTEST_SKIP() << "root cannot act as an ordinary user here";

    calculator.pathWasChecked(at("Docs"));
    EXPECT_EQ(settled(), 43);
    EXPECT_TRUE(mainQueue.runUntil([&] { return warnings.shown == true; }));
    // With the locked folder unchecked the warning goes, although Docs/unreadable is still inside
    // the selection: an unreadable file does not hold the warning up.
    calculator.pathWasUnchecked(at("Docs/Locked"));
    EXPECT_TRUE(mainQueue.runUntil([&] { return warnings.shown == false; }));
    calculator.pathWasChecked(at("Docs/Locked"));
    EXPECT_TRUE(mainQueue.runUntil([&] { return warnings.shown == true; }));
    calculator.userWasUncheckedAll();
    EXPECT_TRUE(mainQueue.runUntil([&] { return warnings.shown == false; }));

    // No warning reaches a delegate that has gone.
    calculator.pathWasChecked(at("Docs/Locked"));
    EXPECT_EQ(settled(), 0);
    // The delegate is removed before the queue runs, so a warning already waiting there must find
    // no receiver and the value stays as the last hide message left it.
    calculator.setDelegate(nullptr);
    mainQueue.runQueued();
    EXPECT_EQ(warnings.shown, false);
}

}  // namespace
