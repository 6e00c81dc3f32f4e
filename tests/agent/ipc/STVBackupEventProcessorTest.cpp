/*
 * Checks that the processor passes each added event straight to its poster, one batch per event,
 * in the order added.
 */
#include "agent/ipc/STVBackupEventProcessor.h"

#include <gtest/gtest.h>

namespace {

TEST(STVBackupEventProcessorTest, EachEventIsPostedAtOnceAndNeverKeptWithoutAPoster) {
    STVBackupEventProcessor feed;
    feed.addEvent("Removed");  // no poster: emptied, not kept for later

    std::vector<STVBackupEventProcessor::Batch> posted;
    feed.setDaemonConnection(
        [&](const STVBackupEventProcessor::Batch& batch) { posted.push_back(batch); });
    feed.addEvent("Removed");
    feed.addEvent("Other");
    EXPECT_EQ(posted, (std::vector<STVBackupEventProcessor::Batch>{{"Removed"}, {"Other"}}));

    // A null poster replaces the lambda, so the next event adds no batch.
    feed.setDaemonConnection(nullptr);
    feed.addEvent("Removed");
    EXPECT_EQ(posted.size(), 2u);
}

}  // namespace
