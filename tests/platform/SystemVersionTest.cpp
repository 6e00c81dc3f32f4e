/*
 * Checks how a version is read from os-release files, written one per case into a temporary
 * folder. Numbers are compared as integers, so "22.04" gives 22 and 4; a fourth number is dropped,
 * and a missing or wordy version gives zeros.
 */
#include "platform/SystemVersion.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestEnvironment.h"

TEST(SystemVersion, UpToThreeNumbersOfTheDistributionsVersion) {
    testing_support::TemporaryFolder folder;
    struct Case {
        const char* contents;
        int major, minor, bugFix;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", 12, 0, 0},
        {"VERSION_ID=22.04\n", 22, 4, 0},
        {"VERSION_ID=\"3.19.1.7\"\n", 3, 19, 1},
        {"VERSION_ID=rolling\n", 0, 0, 0},
        {"NAME=Arch\n", 0, 0, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        std::string path = folder / std::to_string(index++);
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before it is read.
        std::ofstream(path) << c.contents;
        auto version = platform::SystemVersion::fromOsRelease(path);
        EXPECT_EQ(version.major, c.major) << c.contents;
        EXPECT_EQ(version.minor, c.minor) << c.contents;
        EXPECT_EQ(version.bugFix, c.bugFix) << c.contents;
    }
}
