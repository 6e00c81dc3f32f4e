/*
 * Checks how an event's raw flag bits become yes-or-no answers and a printed line, and when two
 * sets of collecting options are equal. Both are built directly from literals, without a stream or
 * queue.
 */
#include "agent/watch/STVAppleFSEvent.h"

#include <gtest/gtest.h>

#include "agent/watch/STVAppleFSEventCollectingOptions.h"

namespace {

struct Reduction {
    std::uint32_t flags;
    bool created, removed, modified, renamed;
};

}  // namespace

TEST(STVAppleFSEvent, FileLevelFlagsReduceToTheStrongestChange) {
    // Precedence is renamed, removed, created, modified: 0x100 | 0x1000 | 0x800 answers only
    // renamed, 0x100 | 0x1000 only created. 0x400 alone answers none of the four.
    const Reduction cases[] = {
        {0x100 | 0x1000 | 0x800, false, false, false, true},
        {0x100 | 0x200, false, true, false, false},
        {0x100 | 0x1000, true, false, false, false},
        {0x1000, false, false, true, false},
        {0x200 | 0x1000 | 0x800, false, false, false, true},
        {0x400, false, false, false, false},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.flags);
        const STVAppleFSEvent event("/a", expected.flags, 1, 0);
        EXPECT_EQ(event.fileWasCreated(), expected.created);
        EXPECT_EQ(event.fileWasRemoved(), expected.removed);
        EXPECT_EQ(event.fileWasModified(), expected.modified);
        EXPECT_EQ(event.fileWasRenamed(), expected.renamed);
        EXPECT_EQ(event.eventFlags(), expected.flags);
    }
}

TEST(STVAppleFSEvent, FlagQuestions) {
    // Every bit of the mask must be set: 0x100 fails against 0x300, though one bit matches.
    EXPECT_FALSE(STVAppleFSEvent("/a", 0x100, 1, 0).isFlagSet(0x100 | 0x200));
    EXPECT_TRUE(STVAppleFSEvent("/a", 0x300, 1, 0).isFlagSet(0x100 | 0x200));
    // One of 0x2, 0x4 or 0x8 is enough; 0x1 alone is not.
    const std::pair<std::uint32_t, bool> expired[] = {
        {0x4, true}, {0x2, true}, {0x8, true}, {0x1, false}, {0x10, false}};
    for (const auto& [flags, expected] : expired) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(STVAppleFSEvent("/a", flags, 1, 0).idsSequenceHasBeenExpired(), expected);
    }
}

TEST(STVAppleFSEvent, DescriptionPrintsOneLetterAFlag) {
    // A letter's place follows its bit, lowest first, with an underscore for a clear one. R
    // appears for both 0x20 (sixth place) and 0x800 (twelfth), so only the place tells them apart.
    EXPECT_EQ(STVAppleFSEvent("/v/a b", 0x20 | 0x800 | 0x10000, 42, 7).description(),
              "AFSEvent #42, _____R_____R____f__, path: /v/a b, portion: 7");
    EXPECT_EQ(STVAppleFSEvent("/v", 0x7FFFF, 1, 0).description(),
              "AFSEvent #1, SUKIHRnuADiRMmoxfdy, path: /v, portion: 0");
}

TEST(STVAppleFSEventCollectingOptions, EqualWhenEveryFieldIsAndPathsAreInTheSameOrder) {
    const STVAppleFSEventCollectingOptions options({"/a", "/b"}, 5, 0.0, 0x17);
    EXPECT_TRUE(options.isEqual(STVAppleFSEventCollectingOptions({"/a", "/b"}, 5, 0.0, 0x17)));
    EXPECT_FALSE(options.isEqual(STVAppleFSEventCollectingOptions({"/b", "/a"}, 5, 0.0, 0x17)));
    EXPECT_FALSE(options.isEqual(STVAppleFSEventCollectingOptions({"/a", "/b"}, 6, 0.0, 0x17)));
    EXPECT_FALSE(options.isEqual(STVAppleFSEventCollectingOptions({"/a", "/b"}, 5, 4.0, 0x17)));
    EXPECT_FALSE(options.isEqual(STVAppleFSEventCollectingOptions({"/a", "/b"}, 5, 0.0, 0x05)));
    // The 72 characters end right after the flags' 5, so text that follows is left unchecked.
    EXPECT_EQ(STVAppleFSEventCollectingOptions({"/a"}, ~0ull, 4.0, 5).description().substr(0, 72),
              "AFSOptions, sinceWhen: 18446744073709551615, latency: 4.000000, flags: 5");
}
