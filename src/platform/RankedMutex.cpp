#include "platform/RankedMutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform::lock_order {

namespace {

struct Held {
    const void* lock;
    int rank;
    const char* name;
};

// The ranked locks the calling thread holds, in the order taken.
std::vector<Held>& held() {
    thread_local std::vector<Held> locks;
    return locks;
}

}  // namespace

std::string take(const void* lock, int rank, const char* name) {
    auto& locks = held();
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
    locks.push_back({lock, rank, name});
    return {};
}

void taken(const void* lock, int rank, const char* name) {
    held().push_back({lock, rank, name});
}

void released(const void* lock) {
    auto& locks = held();
    auto latest = std::find_if(locks.rbegin(), locks.rend(),
                               [lock](const Held& entry) { return entry.lock == lock; });
    if (latest != locks.rend()) locks.erase(std::next(latest).base());
}

void takeOrAbort(const void* lock, int rank, const char* name) {
    const auto broken = take(lock, rank, name);
    if (broken.empty()) return;
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
}

}  // namespace platform::lock_order
