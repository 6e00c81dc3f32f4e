#pragma once

#include <cstdint>

class STVDrivenFile;
class STVEventJournalEntry;
class STVEventWatcher;

// What a device's journal watcher asks of the one who turns journal rows into work.
class STVEventWatcherDelegate {
  public:
    virtual ~STVEventWatcherDelegate() = default;
    // How many rows are wanted now; 0 or less: none.
    virtual int32_t countOfEventsToFind() = 0;
    // A valid row, with its file row whose path is filled in (none for a file row marked
    // deleted). The delegate tells the watcher whether it queued an operation for the row
    // (rowQueued) or dropped it (rowDropped); a row it does neither with is looked at again.
    virtual void eventWatcherFoundEvent(STVEventWatcher& watcher, const STVEventJournalEntry& event,
                                        const STVDrivenFile& file) = 0;
};
