/*
 * Compares folder rules by id alone, so two rules for the same folder under different ids are
 * unequal, and prints one.
 */
#include "agent/database/STVFSCRNode.h"

#include <cstdio>

bool STVFSCRNode::operator==(const STVFSCRNode& other) const {
    return fscr_id_ && other.fscr_id_ && *fscr_id_ == *other.fscr_id_;
}

std::string STVFSCRNode::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("STVFSCRNode ") + address +
           ", folder path: " + root_folder_.value_or("(null)");
}
