#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

// When to give the memory the allocator holds free, in every thread's heap, back to the system.
// The allocator hands back on its own only what lies at the end of a heap, so after a burst of
// work (a queue of events for 100,000 new files, say) a long-lived process would otherwise keep
// its peak for good, and free memory left between the pages of a growing database cache stays
// resident while the cache grows. But a hand-back walks every heap and asks the kernel to drop
// each free page, a system call and a flush of every processor's address cache each, even for
// pages dropped before: done after every scan pass and every time the journal ran dry, it was
// some 7 % of the agent's CPU. So it is done when it pays:
//
// - the process's resident memory grew by `worthwhile` since the last hand-back (the lowest it
//   was seen since): free memory is likely kept beside what grew; when what grew is live, the
//   next one waits for as much growth again, so their count stays bounded by the growth;
// - the allocator's memory in use fell by `worthwhile` from the highest it was seen since the
//   last hand-back: that much was freed and is held resident.
//
// The first look only takes the marks. The memory in use is counted by walking the allocator's
// free lists, cheap beside a hand-back but not for every commit: handBackIfGrown looks at the
// resident size alone. Any thread.
class FreeMemory {
  public:
    struct Reading {
        std::size_t resident = 0;  // bytes
        std::size_t inUse = 0;     // bytes the allocator has handed out and not had back
    };
    // Reads the memory in use too where asked (else leaves it 0).
    using Reader = std::function<Reading(bool inUse)>;

    static constexpr std::size_t kWorthwhile = std::size_t{8} << 20;

    explicit FreeMemory(std::size_t worthwhile = kWorthwhile, Reader read = readProcess,
                        std::function<void()> handBack = handBackAllocatorsFreeMemory);

    // The process's own, for everything of the process.
    static FreeMemory& process();

    // Whether a hand-back pays now; notes the reading for the next question.
    bool worthHandingBack();
    // Hands back whatever the allocator holds free, and takes the marks anew.
    void handBack();
    // Whether it handed back.
    bool handBackIfWorthwhile();
    // The same on the resident size alone: for frequent moments.
    bool handBackIfGrown();

    static Reading readProcess(bool inUse);
    static void handBackAllocatorsFreeMemory();

  private:
    bool worthHandingBackLocked(const Reading& now, bool inUse);
    bool handBackIf(bool inUse);

    std::mutex lock_;
    const std::size_t worthwhile_;
    const Reader read_;
    const std::function<void()> handBack_;
    std::optional<Reading> mark_;  // resident: lowest since; inUse: highest since
};

}  // namespace platform
