#pragma once

#include <string>

namespace platform {

// The order in which a thread takes named locks, checked in builds made with the build option
// STOVARI_LOCK_ORDER_CHECK (on by default). Each RankedMutex has a rank; a thread that holds
// ranked locks may take only a lock of a higher rank, or again the recursive lock it already
// holds. A lock taken out of order is found on the first run that takes them so, not only on the
// rare run in which two threads deadlock over them. Where the environment sets
// STOVARI_LOCK_ORDER_FATAL (the test programs do, for themselves and what they start) it stops
// the program with a message naming both locks; elsewhere, since such an order may never meet
// another thread, one ERROR line for each pair of locks goes to the reporter and the lock is
// taken. Built without the option, a RankedMutex takes the lock and nothing more.
namespace lock_order {

#ifdef STOVARI_LOCK_ORDER_CHECK
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// The checker itself, in every build so that it can be tried out directly. Records that the
// calling thread takes `lock` (of `rank`, called `name`) and returns an empty text; when that
// would break the order it records nothing and returns what is wrong.
std::string take(const void* lock, int rank, const char* name);
// Records a lock taken without waiting (a try that succeeded cannot deadlock): never refused.
void taken(const void* lock, int rank, const char* name);
// Forgets the calling thread's latest taking of `lock`.
void released(const void* lock);
// take(), and when the order is broken either stopping the program with the message or
// reporting it (once for each pair of lock names) and recording the lock as taken.
void takeChecked(const void* lock, int rank, const char* name);
// Where reports of a broken order go: an ERROR line on standard error until a program's logger
// sets its own. Set once, at start-up.
void setReporter(void (*reporter)(const std::string& message));

}  // namespace lock_order

// A lock of Mutex (std::mutex, std::recursive_mutex) with a place in the order. Use it with
// std::lock_guard and std::unique_lock; wait on it with std::condition_variable_any.
template <class Mutex>
class RankedMutex {
  public:
    RankedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        if constexpr (lock_order::kChecked) lock_order::takeChecked(this, rank_, name_);
        mutex_.lock();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if constexpr (lock_order::kChecked) lock_order::taken(this, rank_, name_);
        return true;
    }
    void unlock() {
        if constexpr (lock_order::kChecked) lock_order::released(this);
        mutex_.unlock();
    }

  private:
    Mutex mutex_;
    const int rank_;
    const char* const name_;
};

}  // namespace platform
