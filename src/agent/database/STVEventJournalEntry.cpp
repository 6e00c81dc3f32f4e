/*
 * Turns the path text of a row into a place on the volume, and compares and prints journal
 * entries.
 */
#include "agent/database/STVEventJournalEntry.h"

#include <cstdio>

std::optional<VolumePath> placeInRow(const std::optional<std::string>& text) {
    // Empty text counts as no path, just like null, and does not reach the parser.
    if (!text || text->empty()) return std::nullopt;
    return VolumePath::parseLoosely(*text);
}

bool STVEventJournalEntry::operator==(const STVEventJournalEntry& other) const {
    return eventJournalId_ && other.eventJournalId_ && *eventJournalId_ == *other.eventJournalId_;
}

std::string STVEventJournalEntry::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("STVEventJournalEntry ") + address +
           ", filePath: " + path_.value_or("(null)");
}
