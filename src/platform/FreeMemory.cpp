/*
 * Compares readings of the process's memory with a stored mark and trims the allocator's heaps
 * once the difference is large enough. Questions and hand-backs share that mark under one lock. A
 * hand-back replaces it with a reading taken afterwards, so the next comparison starts from what
 * was left.
 */
#include "platform/FreeMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace platform {

FreeMemory::FreeMemory(std::size_t worthwhile, Reader read, std::function<void()> handBack)
    : worthwhile_(worthwhile), read_(std::move(read)), handBack_(std::move(handBack)) {}

FreeMemory& FreeMemory::process() {
    static FreeMemory memory;
    return memory;
}

// The caller holds the lock. With a threshold of 8 MiB, resident sizes of 100, 90 and 98 MiB in
// turn lower the mark to 90 and give true at 98.
bool FreeMemory::worthHandingBackLocked(const Reading& now, bool inUse) {
    if (!mark_) {
        mark_ = now;
        // Zero lets the first real in-use reading become the peak.
        if (!inUse) mark_->inUse = 0;
        return false;
    }
    mark_->resident = std::min(mark_->resident, now.resident);
    if (now.resident >= mark_->resident + worthwhile_) return true;
    if (!inUse) return false;
    mark_->inUse = std::max(mark_->inUse, now.inUse);
    // Adding on the left avoids the unsigned wrap-around of subtracting from a peak below the
    // threshold.
    return now.inUse + worthwhile_ <= mark_->inUse;
}

bool FreeMemory::worthHandingBack() {
    const Reading now = read_(true);
    std::lock_guard guard(lock_);
    return worthHandingBackLocked(now, true);
}

void FreeMemory::handBack() {
    std::lock_guard guard(lock_);
    handBack_();
    mark_ = read_(true);
}

bool FreeMemory::handBackIf(bool inUse) {
    std::lock_guard guard(lock_);
    if (!worthHandingBackLocked(read_(inUse), inUse)) return false;
    // Runs with the lock held, so the callback must not call back into this object.
    handBack_();
    mark_ = read_(true);
    return true;
}

bool FreeMemory::handBackIfWorthwhile() {
    return handBackIf(true);
}

bool FreeMemory::handBackIfGrown() {
    return handBackIf(false);
}

FreeMemory::Reading FreeMemory::readProcess(bool inUse) {
    Reading reading;
    // The second field of statm is the resident size in pages.
    const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char text[128] = {};
        const ssize_t got = read(file, text, sizeof text - 1);
        close(file);
        if (got > 0) {
            char* end = nullptr;
            // Parsed only to move end past the first field.
            std::strtoull(text, &end, 10);
            reading.resident =
                std::strtoull(end, nullptr, 10) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        }
    }
    // Counts the free chunks of every heap: no system call, far cheaper than a hand-back.
    if (inUse) reading.inUse = mallinfo2().uordblks;
    return reading;
}

void FreeMemory::handBackAllocatorsFreeMemory() {
    malloc_trim(0);
}

}  // namespace platform
