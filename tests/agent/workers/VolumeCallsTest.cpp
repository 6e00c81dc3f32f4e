#include "agent/workers/VolumeCalls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// What a volume lets its callers do as its calls take too long or answer at last: once quiet, a
// new call is given a few seconds, and none is made once a few calls are left behind, until one
// of them answers.
TEST(VolumeCalls, OnceQuietFewCallsAreMadeAndNoneOnceAFewAreHeld) {
    enum Step { kTooLong, kEnded, kWholeLimit, kQuietBound, kNoCall };
    const std::vector<Step> held(VolumeCalls::kMostHeld, kTooLong);
    const auto then = [&](std::vector<Step> steps) {
        steps.insert(steps.begin(), held.begin(), held.end());
        return steps;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool answersAtTheEnd;
    } cases[] = {
        {"answering: the whole limit", {kWholeLimit, kWholeLimit}, true},
        {"a call took too long: a few seconds", {kTooLong, kQuietBound, kQuietBound}, false},
        {"a few calls left behind: no call", then({kNoCall, kNoCall}), false},
        {"one of them answers at last: the whole limit again", then({kEnded, kWholeLimit}), true},
        {"the calls still left behind count when it goes quiet again",
         then({kEnded, kWholeLimit, kTooLong, kNoCall}), false},
    };
    const auto limit = std::chrono::duration_cast<VolumeCalls::Clock::duration>(60s);
    for (const auto& c : cases) {
        VolumeCalls volume("/Volumes/Share");
        int step = 0;
        for (const auto s : c.steps) {
            ++step;
            switch (s) {
                case kTooLong:
                    volume.tookTooLong("/Volumes/Share/f" + std::to_string(step), limit);
                    break;
                case kEnded:
                    volume.leftBehindEnded();
                    break;
                case kWholeLimit:
                    EXPECT_EQ(volume.bound(limit), limit) << c.name << ", step " << step;
                    break;
                case kQuietBound:
                    EXPECT_EQ(volume.bound(limit),
                              VolumeCalls::Clock::duration(VolumeCalls::kQuietBound))
                        << c.name << ", step " << step;
                    break;
                case kNoCall:
                    EXPECT_FALSE(volume.bound(limit)) << c.name << ", step " << step;
                    break;
            }
        }
        EXPECT_EQ(volume.answers(), c.answersAtTheEnd) << c.name;
    }
}

// The volume is quiet since the first call that took too long began, whatever took too long
// after it.
TEST(VolumeCalls, IsQuietSinceItsFirstCallThatTookTooLong) {
    VolumeCalls volume("/Volumes/Share");
    EXPECT_FALSE(volume.quietSince());
    const auto before = std::chrono::system_clock::now();
    volume.tookTooLong("/Volumes/Share/a", 60s);
    const auto since = volume.quietSince();
    ASSERT_TRUE(since);
    EXPECT_LE(*since, before - 59s);
    EXPECT_GE(*since, before - 61s);
    volume.tookTooLong("/Volumes/Share/b", 60s);
    EXPECT_EQ(volume.quietSince(), since);
}

// A path's volume is the mount it lies on, found in the mount table (a mount made later too),
// and one owner for all of its files.
TEST(VolumeCalls, APathsVolumeIsTheMountItLiesOn) {
    EXPECT_EQ(VolumeCalls::of("/proc/self/status")->mountPoint(), "/proc");
    EXPECT_EQ(VolumeCalls::of("/proc")->mountPoint(), "/proc");
    EXPECT_NE(VolumeCalls::of("/procedures/file")->mountPoint(), "/proc");
    EXPECT_EQ(VolumeCalls::of("/proc/1/status"), VolumeCalls::of("/proc/self/status"));

    std::string folder = (std::filesystem::temp_directory_path() / "volume-calls-XXXXXX").native();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string mountPoint = folder + "/Stick";
    std::filesystem::create_directories(mountPoint);
    const auto before = VolumeCalls::of(mountPoint + "/file");
    EXPECT_NE(before->mountPoint(), mountPoint);
    if (mount("stovari-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "a memory file system cannot be mounted here";
    }
    EXPECT_EQ(VolumeCalls::of(mountPoint + "/file")->mountPoint(), mountPoint);
    EXPECT_EQ(VolumeCalls::of(mountPoint + "/Folder/file")->mountPoint(), mountPoint);
    EXPECT_EQ(VolumeCalls::of(folder + "/beside"), before);
    umount2(mountPoint.c_str(), MNT_DETACH);
    EXPECT_EQ(VolumeCalls::of(mountPoint + "/file"), before);
    std::filesystem::remove_all(folder);
}
