#include "platform/RankedMutex.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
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
