/*
 * Checks how the version a running file manager loaded is parsed, recorded and compared with the
 * installed one. The fixture writes a property list as an installer would, and a
 * LoadedVersionRecord reads it when constructed, so install must come first. Later checks happen
 * when the test advances the manual scheduler, and each difference reported lands in told_.
 */
#include "badges/LoadedVersionRecord.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

#include "TestEnvironment.h"
#include "platform/ManualScheduler.h"

namespace {

using Version = LoadedVersionRecord::Version;

TEST(LoadedVersionRecordTest, AVersionIsThreeNumbers) {
    struct Case {
        const char* text;
        std::optional<Version> version;
    };
    // Too few or too many parts, letters, an empty part and a sign are all refused, so a partly
    // written version yields no value rather than a wrong one.
    const Case cases[] = {
        {"1.0.0", Version{1, 0, 0}}, {"2.3.14", Version{2, 3, 14}}, {"2.3", std::nullopt},
        {"2.3.4.5", std::nullopt},   {"2.x.4", std::nullopt},       {"2..4", std::nullopt},
        {"", std::nullopt},          {"-1.2.3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadedVersionRecord::parse(c.text), c.version) << c.text;
}

class LoadedVersionRecordFileManagerTest : public testing::Test {
  protected:
    // A POSIX shared-memory object outlives the process that made it until it is unlinked, so the
    // name is removed even when a test fails.
    void TearDown() override { shm_unlink(name_.c_str()); }

    // What an install or an update leaves behind.
    void install(const std::string& version) {
        // Opening the stream truncates the old file, and the temporary stream closes at the end of
        // the statement, so the new version is complete on disk before the scheduler moves on.
        std::ofstream(info_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<plist version=\"1.0\"><dict><key>kFinderVersion</key><string>"
                             << version << "</string></dict></plist>\n";
    }

    testing_support::TemporaryFolder folder_;
    // A record of the test's own: tests of other processes run at the same time.
    std::string name_ = "/stovari-test-badges." + std::to_string(getpid());
    std::string info_ = folder_ / "Info.plist";
    std::shared_ptr<platform::ManualScheduler> scheduler_ =
        std::make_shared<platform::ManualScheduler>();
    std::vector<std::pair<std::string, std::string>> told_;
    // Stores the pair as loaded, then installed, the order the expectations rely on.
    LoadedVersionRecord::Tell tell_ = [this](const std::string& loaded,
                                             const std::string& installed) {
        told_.emplace_back(loaded, installed);
    };
};

TEST_F(LoadedVersionRecordFileManagerTest, AnUpdateWhileTheFileManagerRunsIsToldOnce) {
    install("2.3.4");
    LoadedVersionRecord record(scheduler_, info_, tell_, name_);
    auto written = LoadedVersionRecord::readRecord(name_);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->version, (Version{2, 3, 4}));
    EXPECT_EQ(written->pid, getpid());

    // One interval with the same version on disk: the check finds no difference.
    scheduler_->advance(LoadedVersionRecord::kCheckInterval);
    EXPECT_TRUE(told_.empty());
    // Half written by an update: not yet.
    install("2.3");
    scheduler_->advance(LoadedVersionRecord::kCheckInterval);
    EXPECT_TRUE(told_.empty());
    install("2.3.5");
    scheduler_->advance(LoadedVersionRecord::kCheckInterval);
    // Three further intervals with 2.3.5 still installed must not repeat the message, so the list
    // keeps exactly one pair.
    scheduler_->advance(LoadedVersionRecord::kCheckInterval * 3);
    EXPECT_EQ(told_, (std::vector<std::pair<std::string, std::string>>{{"2.3.4", "2.3.5"}}));
    // The record stays what this file manager loaded.
    EXPECT_EQ(LoadedVersionRecord::readRecord(name_)->version, (Version{2, 3, 4}));
}

TEST_F(LoadedVersionRecordFileManagerTest, WithoutAnInstalledVersionNothingIsRecorded) {
    install("2.3");
    // "2.3" does not parse, so there is no loaded version and no record is written.
    LoadedVersionRecord record(scheduler_, info_, tell_, name_);
    EXPECT_EQ(record.loaded(), std::nullopt);
    EXPECT_EQ(LoadedVersionRecord::readRecord(name_), std::nullopt);
    install("2.3.5");
    // A valid version now appears, but with no loaded version to compare it with there is no
    // update to tell of.
    scheduler_->advance(LoadedVersionRecord::kCheckInterval * 2);
    EXPECT_TRUE(told_.empty());
}

}  // namespace
