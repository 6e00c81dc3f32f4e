/*
 * Answers true once for each distinct text, under a mutex, until the set is full, then logs a
 * single closing line.
 */
#include "common/LoggedOnce.h"

#include "common/STVLogger.h"

bool LoggedOnce::first(const std::string& item) {
    {
        std::lock_guard guard(mutex_);
        if (items_.count(item)) return false;
        if (items_.size() < capacity_) {
            items_.insert(item);
            return true;
        }
        // Starting afresh would write every line again at the next scan.
        if (full_) return false;
        full_ = true;
    }
    // Written outside the lock, so a slow log holds up no other caller; full_, set under it, lets
    // one thread through.
    STVLogger::defaultLogger().logWithLevel(STVLogLevelInfo, "",
                                            "No more lines about " + kind_ + " in this run: " +
                                                std::to_string(capacity_) + " were written",
                                            false);
    return false;
}
