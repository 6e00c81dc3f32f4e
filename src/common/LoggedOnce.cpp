#include "common/LoggedOnce.h"

bool LoggedOnce::first(const std::string& item) {
    std::lock_guard guard(mutex_);
    if (items_.count(item)) return false;
    if (items_.size() >= capacity_) items_.clear();
    items_.insert(item);
    return true;
}
