#include "agent/database/STVEventJournalEntry.h"

#include <cstdio>

bool STVEventJournalEntry::operator==(const STVEventJournalEntry& other) const {
    return eventJournalId_ && other.eventJournalId_ && *eventJournalId_ == *other.eventJournalId_;
}

std::string STVEventJournalEntry::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("STVEventJournalEntry ") + address +
           ", filePath: " + path_.value_or("(null)");
}
