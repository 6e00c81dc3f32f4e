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
// The first look only takes the marks. Any thread.
class FreeMemory {
  public:
    struct Reading {
        std::size_t resident = 0;  // bytes
        std::size_t inUse = 0;     // bytes the allocator has handed out and not had back
    };
    using Reader = std::function<Reading()>;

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

    static Reading readProcess();
    static void handBackAllocatorsFreeMemory();

  private:
    bool worthHandingBackLocked(const Reading& now);

    std::mutex lock_;
    const std::size_t worthwhile_;
    const Reader read_;
    const std::function<void()> handBack_;
    std::optional<Reading> mark_;  // resident: lowest since; inUse: highest since
};

}  // namespace platform
