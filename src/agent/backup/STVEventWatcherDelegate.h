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
    // The row, or another row of its file, is being worked on or settled: the watcher passes it
    // by and looks at it again once that work has been settled.
    virtual bool isEventInProcess(const STVEventJournalEntry&) { return false; }
    // A valid row, with its file row whose path is filled in.
    virtual void eventWatcherFoundEvent(STVEventWatcher& watcher, const STVEventJournalEntry& event,
                                        const STVDrivenFile& file) = 0;
};
