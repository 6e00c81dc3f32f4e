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

bool FreeMemory::worthHandingBackLocked(const Reading& now) {
    if (!mark_) {
        mark_ = now;
        return false;
    }
    mark_->resident = std::min(mark_->resident, now.resident);
    mark_->inUse = std::max(mark_->inUse, now.inUse);
    return now.resident >= mark_->resident + worthwhile_ || now.inUse + worthwhile_ <= mark_->inUse;
}

bool FreeMemory::worthHandingBack() {
    const Reading now = read_();
    std::lock_guard guard(lock_);
    return worthHandingBackLocked(now);
}

void FreeMemory::handBack() {
    std::lock_guard guard(lock_);
    handBack_();
    mark_ = read_();
}

bool FreeMemory::handBackIfWorthwhile() {
    std::lock_guard guard(lock_);
    if (!worthHandingBackLocked(read_())) return false;
    handBack_();
    mark_ = read_();
    return true;
}

FreeMemory::Reading FreeMemory::readProcess() {
    Reading reading;
    // The second field of statm is the resident size in pages.
    const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char text[128] = {};
        const ssize_t got = read(file, text, sizeof text - 1);
        close(file);
        if (got > 0) {
            char* end = nullptr;
            std::strtoull(text, &end, 10);
            reading.resident =
                std::strtoull(end, nullptr, 10) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        }
    }
    // Counts the free chunks of every heap: no system call, far cheaper than a hand-back.
    reading.inUse = mallinfo2().uordblks;
    return reading;
}

void FreeMemory::handBackAllocatorsFreeMemory() {
    malloc_trim(0);
}

}  // namespace platform
