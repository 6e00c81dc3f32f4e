#include "agent/backup/STVBackupEventProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/RecordingEventPoster.h"

using namespace std::chrono_literals;
using Post = testsupport::RecordingEventPoster::Post;

namespace {

// A feed on a clock the test moves, whose later calls wait until the test runs them.
class FeedTest : public ::testing::Test {
  protected:
    FeedTest() {
        STVBackupEventProcessor::Scheduling scheduling;
        scheduling.now = [this] { return now_; };
        scheduling.after = [this](std::chrono::seconds delay, std::function<void()> call) {
            delays_.push_back(delay);
            later_.push_back(std::move(call));
        };
        feed_ = std::make_unique<STVBackupEventProcessor>(scheduling);
        feed_->setPoster(recorder_->poster());
    }
    void runLater() {
        auto calls = std::move(later_);
        later_.clear();
        for (auto& call : calls) call();
        feed_->sync();
    }
    std::vector<std::string> paths(int count) {
        std::vector<std::string> result;
        for (int i = 0; i < count; ++i) result.push_back("/p" + std::to_string(i));
        return result;
    }

    STVBackupEventProcessor::Clock::time_point now_{};
    std::vector<std::chrono::seconds> delays_;
    std::vector<std::function<void()>> later_;
    std::shared_ptr<testsupport::RecordingEventPoster> recorder_ =
        std::make_shared<testsupport::RecordingEventPoster>();
    std::unique_ptr<STVBackupEventProcessor> feed_;
};

}  // namespace

TEST_F(FeedTest, EachEventIsPostedAtOnceAndNeverKeptWithoutAPoster) {
    feed_->setPoster(nullptr);
    feed_->addEvent("Removed");  // no poster: emptied, not kept for later

    feed_->setPoster(recorder_->poster());
    feed_->addEvent("Removed");
    feed_->addEvent("Other");
    feed_->sync();
    EXPECT_EQ(recorder_->posts(), (std::vector<Post>{{{}, {"Removed"}}, {{}, {"Other"}}}));

    feed_->setPoster(nullptr);
    feed_->addEvent("Removed");
    feed_->sync();
    EXPECT_EQ(recorder_->posts().size(), 2u);
}

TEST_F(FeedTest, PathsWaitForTheRestOfThreeSecondsUnlessMoreThanTenArrive) {
    now_ += 1200ms;
    feed_->fileScanned("/a");
    feed_->fileBackuped("/a");
    feed_->sync();
    EXPECT_TRUE(recorder_->posts().empty());
    EXPECT_EQ(delays_, std::vector<std::chrono::seconds>{2s});
    feed_->filesScanned(paths(10));  // joins the scheduled post, however many
    feed_->sync();
    EXPECT_TRUE(recorder_->posts().empty());
    runLater();
    ASSERT_EQ(recorder_->posts().size(), 1u);
    EXPECT_EQ(recorder_->posts()[0].paths.size(), 12u) << "duplicates are kept";

    feed_->filesScanned(paths(11));
    feed_->sync();
    EXPECT_EQ(recorder_->posts().size(), 2u) << "eleven paths go at once";
    feed_->filesScanned(paths(10));
    feed_->sync();
    EXPECT_EQ(recorder_->posts().size(), 2u) << "ten wait";
    EXPECT_EQ(delays_.back(), 3s);

    runLater();
    now_ += 5s;
    feed_->fileScanned("/late");
    feed_->sync();
    EXPECT_EQ(recorder_->posts().back(), (Post{{"/late"}, {}}));
}

TEST_F(FeedTest, AnEventTakesTheWaitingPathsAlongAndTheScheduledPostStillFires) {
    feed_->fileScanned("/waiting");
    feed_->addEvent("Removed");
    feed_->sync();
    EXPECT_EQ(recorder_->posts(), (std::vector<Post>{{{"/waiting"}, {"Removed"}}}));
    runLater();
    EXPECT_EQ(recorder_->posts().back(), (Post{{}, {}}));
}
