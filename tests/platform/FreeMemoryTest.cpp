// When the allocator's free memory is handed back: only when it pays, never after every burst.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FreeMemory.h"

namespace {

using platform::FreeMemory;
constexpr std::size_t MiB = std::size_t{1} << 20;

struct Case {
    std::string what;
    // The readings (resident, in use, in MiB) of each look after the first, which takes the
    // marks at 30 and 20; a hand-back takes them at the reading of its look.
    std::vector<FreeMemory::Reading> looks;
    std::vector<bool> handsBack;
};

FreeMemory::Reading mib(std::size_t resident, std::size_t inUse) {
    return {resident * MiB, inUse * MiB};
}

TEST(FreeMemoryTest, HandsBackOnlyWhenTheProcessGrewOrFreedMarkedly) {
    const std::vector<Case> cases = {
        {"steady work: one burst after another in the same memory",
         {mib(30, 20), mib(31, 21), mib(30, 19), mib(32, 22), mib(31, 20)},
         {false, false, false, false, false}},
        {"a cache growing with free memory beside it: once per 8 MiB of growth",
         {mib(34, 22), mib(37, 24), mib(39, 30), mib(42, 31), mib(47, 32)},
         {false, false, true, false, true}},
        {"a burst's memory freed while the resident size stays",
         {mib(30, 30), mib(31, 24), mib(31, 21)},
         {false, false, true}},
        {"in use rose and fell between two hand-backs", {mib(31, 35), mib(31, 26)}, {false, true}},
        {"the resident size fell by itself: growth counts from the lowest",
         {mib(22, 15), mib(29, 16), mib(31, 17)},
         {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreeMemory::Reading current = mib(30, 20);
        int handBacks = 0;
        FreeMemory memory(
            8 * MiB, [&](bool) { return current; }, [&] { ++handBacks; });
        EXPECT_FALSE(memory.handBackIfWorthwhile());  // the first look takes the marks
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            current = c.looks[i];
            EXPECT_EQ(memory.handBackIfWorthwhile(), c.handsBack[i]) << "look " << i + 1;
        }
        int expected = 0;
        for (bool handsBack : c.handsBack) expected += handsBack ? 1 : 0;
        EXPECT_EQ(handBacks, expected);
    }
}

// A hand-back asked for takes the marks anew, and a question alone hands nothing back.
TEST(FreeMemoryTest, AHandBackTakesTheMarksAnew) {
    FreeMemory::Reading current = mib(60, 40);
    int handBacks = 0;
    FreeMemory memory(
        8 * MiB, [&](bool) { return current; }, [&] { ++handBacks; });
    memory.handBack();
    current = mib(69, 40);
    EXPECT_TRUE(memory.worthHandingBack());
    EXPECT_EQ(handBacks, 1);
    memory.handBack();
    EXPECT_FALSE(memory.worthHandingBack());
    EXPECT_EQ(handBacks, 2);
}

// The frequent look reads the resident size alone: a burst freed waits for the next full look.
TEST(FreeMemoryTest, TheFrequentLookGoesByTheResidentSizeAlone) {
    FreeMemory::Reading current = mib(30, 20);
    std::vector<bool> asked;
    int handBacks = 0;
    FreeMemory memory(
        8 * MiB,
        [&](bool inUse) {
            asked.push_back(inUse);
            return inUse ? current : FreeMemory::Reading{current.resident, 0};
        },
        [&] { ++handBacks; });
    memory.handBack();
    current = mib(30, 10);
    EXPECT_FALSE(memory.handBackIfGrown());
    EXPECT_TRUE(memory.handBackIfWorthwhile());
    current = mib(39, 10);
    EXPECT_TRUE(memory.handBackIfGrown());
    EXPECT_EQ(handBacks, 3);
    // Asked for the memory in use by the hand-backs and the full look only.
    EXPECT_EQ(asked, (std::vector<bool>{true, false, true, true, false, true}));
}

TEST(FreeMemoryTest, ReadsTheProcess) {
    const auto reading = FreeMemory::readProcess(true);
    EXPECT_GT(reading.resident, 0u);
    EXPECT_GT(reading.inUse, 0u);
    EXPECT_EQ(FreeMemory::readProcess(false).inUse, 0u);
}

}  // namespace
