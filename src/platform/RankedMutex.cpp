#include "platform/RankedMutex.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <type_traits>

namespace platform::lock_order {

namespace {

struct Held {
    const void* lock;
    int rank;
    const char* name;
};

// The ranked locks the calling thread holds, in the order taken. Plain data, with nothing to
// destroy: a thread still takes locks after its objects of this kind went, as it ends (what
// its run loop held goes last) and, on the main thread, at exit (the static objects go after
// them). A thread holds a few at a time; past kMost the newest are not recorded, nor checked.
struct HeldLocks {
    static constexpr std::size_t kMost = 32;
    Held entries[kMost];
    std::size_t count = 0;

    const Held* begin() const { return entries; }
    const Held* end() const { return entries + count; }
};
static_assert(std::is_trivially_destructible_v<HeldLocks>);

thread_local HeldLocks tHeld;

void record(const void* lock, int rank, const char* name) {
    if (tHeld.count < HeldLocks::kMost) tHeld.entries[tHeld.count++] = {lock, rank, name};
}

void reportToStandardError(const std::string& message) {
    std::fprintf(stderr, "[ERROR] %s\n", message.c_str());
}

std::atomic<void (*)(const std::string&)>& currentReporter() {
    static std::atomic<void (*)(const std::string&)> reporter{&reportToStandardError};
    return reporter;
}

// Read at each breach, which is rare, so that a test may change it.
bool stopsAtBrokenOrder() {
    const char* value = std::getenv("STOVARI_LOCK_ORDER_FATAL");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Whether this breach, which names both locks, is met for the first time in the process.
bool firstTime(const std::string& breach) {
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> guard(lock);
    return seen.insert(breach).second;
}

}  // namespace

std::string take(const void* lock, int rank, const char* name) {
    const HeldLocks& locks = tHeld;
    // Taking again a recursive lock already held cannot wait on anyone.
    const bool again = std::any_of(locks.begin(), locks.end(),
                                   [lock](const Held& entry) { return entry.lock == lock; });
    if (!again) {
        for (const auto& entry : locks) {
            if (entry.rank >= rank) {
                return std::string("lock order broken: `") + name + "' (rank " +
                       std::to_string(rank) + ") is taken while `" + entry.name + "' (rank " +
                       std::to_string(entry.rank) + ") is held";
            }
        }
    }
    record(lock, rank, name);
    return {};
}

void taken(const void* lock, int rank, const char* name) {
    record(lock, rank, name);
}

void released(const void* lock) {
    // The latest taking of the lock goes; those after it move down.
    for (std::size_t at = tHeld.count; at-- > 0;) {
        if (tHeld.entries[at].lock != lock) continue;
        std::copy(tHeld.entries + at + 1, tHeld.entries + tHeld.count, tHeld.entries + at);
        --tHeld.count;
        return;
    }
}

void setReporter(void (*reporter)(const std::string& message)) {
    currentReporter().store(reporter);
}

void takeChecked(const void* lock, int rank, const char* name) {
    const auto broken = take(lock, rank, name);
    if (broken.empty()) return;
    if (stopsAtBrokenOrder()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        std::abort();
    }
    if (firstTime(broken)) currentReporter().load()(broken);
    taken(lock, rank, name);
}

}  // namespace platform::lock_order
