/*
 * Checks when the backup event feed posts what it is given, on a manual clock so that waits of
 * seconds take no real time. Each test hands the feed events or paths, calls sync or advance to
 * let its work finish, and then compares the posts kept by the recorder. A post pairs a list of
 * paths with a list of events, and either may be empty.
 */
#include "agent/backup/STVBackupEventProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/ManualScheduler.h"
#include "support/RecordingEventPoster.h"

using namespace std::chrono_literals;
using Post = testsupport::RecordingEventPoster::Post;

namespace {

// A feed in virtual time.
class FeedTest : public ::testing::Test {
  protected:
    FeedTest() {
        feed_ = std::make_unique<STVBackupEventProcessor>(clock_);
        feed_->setPoster(recorder_->poster());
    }
    // Moves time on once the feed has done what it was asked, and waits for what came due.
    void advance(platform::Scheduler::Duration span) {
        // Syncing first gets a pending request timed from the present moment; otherwise its wait
        // might be counted from after the jump.
        feed_->sync();
        clock_->advance(span);
        feed_->sync();
    }
    std::vector<std::string> paths(int count) {
        std::vector<std::string> result;
        for (int i = 0; i < count; ++i) result.push_back("/p" + std::to_string(i));
        return result;
    }

    std::shared_ptr<platform::ManualScheduler> clock_ =
        std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<testsupport::RecordingEventPoster> recorder_ =
        std::make_shared<testsupport::RecordingEventPoster>();
    // Declared last, so it is destroyed before the fixture lets go of the clock and the recorder.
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
    // Had the event added without a poster been kept, "Removed" would turn up twice here.
    EXPECT_EQ(recorder_->posts(), (std::vector<Post>{{{}, {"Removed"}}, {{}, {"Other"}}}));

    feed_->setPoster(nullptr);
    feed_->addEvent("Removed");
    feed_->sync();
    EXPECT_EQ(recorder_->posts().size(), 2u);
}

TEST_F(FeedTest, PathsWaitForTheRestOfThreeSecondsUnlessMoreThanTenArrive) {
    advance(1200ms);
    feed_->fileScanned("/a");
    feed_->fileBackuped("/a");
    advance(1999ms);  // the rest of three seconds, counted in whole seconds: two
    EXPECT_TRUE(recorder_->posts().empty());
    feed_->filesScanned(paths(10));  // joins the scheduled post, however many
    advance(0ms);
    EXPECT_TRUE(recorder_->posts().empty());
    advance(1ms);
    // Due at 3.2 s: the 1.2 s already passed count as 1, which leaves 2 s to wait from there.
    ASSERT_EQ(recorder_->posts().size(), 1u);
    EXPECT_EQ(recorder_->posts()[0].paths.size(), 12u) << "duplicates are kept";

    feed_->filesScanned(paths(11));
    feed_->sync();
    EXPECT_EQ(recorder_->posts().size(), 2u) << "eleven paths go at once";
    feed_->filesScanned(paths(10));
    feed_->sync();
    EXPECT_EQ(recorder_->posts().size(), 2u) << "ten wait";
    advance(2999ms);
    EXPECT_EQ(recorder_->posts().size(), 2u);
    advance(1ms);
    EXPECT_EQ(recorder_->posts().size(), 3u);

    // Five seconds without a post exceed the three, so no wait is left and a single path goes out
    // without the clock moving.
    advance(5s);
    feed_->fileScanned("/late");
    feed_->sync();
    EXPECT_EQ(recorder_->posts().back(), (Post{{"/late"}, {}}));
}

TEST_F(FeedTest, AnEventTakesTheWaitingPathsAlongAndTheScheduledPostStillFires) {
    feed_->fileScanned("/waiting");
    feed_->addEvent("Removed");
    feed_->sync();
    EXPECT_EQ(recorder_->posts(), (std::vector<Post>{{{"/waiting"}, {"Removed"}}}));
    // The event emptied the waiting paths but did not cancel the post due at 3 s, which therefore
    // carries nothing.
    advance(3s);
    EXPECT_EQ(recorder_->posts().back(), (Post{{}, {}}));
}
