#pragma once

namespace platform {

// Gives the memory the allocator holds free, in every thread's heap, back to the system. The
// allocator hands back on its own only what lies at the end of a heap, so after a burst of work
// (a queue of events for 100,000 new files, say) a long-lived process would otherwise keep its
// peak for good. Costs a walk of the heaps: for after a burst, not for every turn.
void releaseFreeMemory();

}  // namespace platform
