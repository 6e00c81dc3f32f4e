#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVEventJournalEntry.h"

// The queue of file changes as the backup engine and the file watcher see it. A list that could
// not be read is nothing, as opposed to an empty queue.
class IEventJournalAccessor {
  public:
    using Entries = std::optional<std::vector<STVEventJournalEntry>>;
    // Whether the caller holds the row of this id already: such a row comes back with its id
    // alone, its other columns not read again.
    using IsHeld = std::function<bool(const std::string& eventId)>;

    virtual ~IEventJournalAccessor() = default;
    virtual Entries getEvents() = 0;
    virtual Entries deletedEventsSinceDate(SQLiteDate date, int32_t limit) = 0;
    virtual Entries getEventsSinceDate(SQLiteDate date, int32_t limit,
                                       const IsHeld& isHeld = {}) = 0;
    virtual Entries getAllDeletedEvents() = 0;
    virtual void addEvent(STVEventJournalEntry& entry) = 0;
    virtual void addEvents(std::vector<STVEventJournalEntry>& entries) = 0;
    virtual void removeEvent(const STVEventJournalEntry& entry) = 0;
    // All in one transaction; none when it cannot begin.
    virtual void removeEvents(const std::vector<STVEventJournalEntry>& entries) = 0;
    virtual Entries deletedEventsWithFileId(const std::string& fileId, SQLiteDate laterThan) = 0;
    // The date of the oldest row still resting (too young to be handed out); none when there is
    // none, or where the journal cannot tell.
    virtual std::optional<SQLiteDate> earliestRestingEventDate() { return std::nullopt; }
    // How long until a row dated `date` has rested (nothing where the journal cannot tell).
    virtual std::optional<std::chrono::nanoseconds> untilRested(SQLiteDate /*date*/) {
        return std::nullopt;
    }
    // Rows dated ahead of now (the wall clock went back since they were written) are dated back
    // to just before now, in their order, and so are due; answers how many.
    virtual int dateBackRowsDatedAhead() { return 0; }
};
