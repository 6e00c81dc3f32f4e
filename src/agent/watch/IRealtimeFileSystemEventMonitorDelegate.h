#pragma once

#include <memory>
#include <string>
#include <vector>

class STVDrivenFile;
class STVFileMovingInformation;
class STVRealtimeFileSystemEventMonitorForMacOSXBase;

// What a realtime monitor reports, row by row, on the file-watcher thread. A single new file is
// a row model not yet stored (with a fresh id); every other row is one read from the file table.
// The lists of the multiple-file reports come from folder tests and are never empty.
class IRealtimeFileSystemEventMonitorDelegate {
  public:
    using Monitor = STVRealtimeFileSystemEventMonitorForMacOSXBase;
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    virtual ~IRealtimeFileSystemEventMonitorDelegate() = default;
    // Around the reports of a run of events: what they store may be kept in one commit, made
    // at its end. `moreFollow` when another run follows at once.
    virtual void willReportRunOfChanges(Monitor*) {}
    virtual void didReportRunOfChanges(Monitor*, bool /*moreFollow*/) {}
    // A new item, not stored yet; a file is one the agent can read.
    virtual void didDetectAdditionOfFile(Monitor* monitor, const File& file) = 0;
    virtual void didDetectModificationOfFile(Monitor* monitor, const File& file) = 0;
    // Also a selected folder moved into the Trash.
    virtual void didDetectDeletionOfFile(Monitor* monitor, const File& file) = 0;
    virtual void didDetectMovingOfFile(Monitor* monitor,
                                       const STVFileMovingInformation& information) = 0;
    virtual void didDetectMovingOfSelectedFolder(Monitor* monitor,
                                                 const STVFileMovingInformation& information) = 0;
    virtual void didDetectAdditionOfMultipleFiles(Monitor* monitor, const Files& files) = 0;
    virtual void didDetectModificationOfMultipleFiles(Monitor* monitor, const Files& files) = 0;
    virtual void didDetectDeletionOfMultipleFiles(Monitor* monitor, const Files& files) = 0;
    // Changes at or below the folder may have gone unseen: `dropped` when some were let go (the
    // event queue overflowed, watches ran out), false when the watching of other folders began
    // and the time before it is not known there. What is there must be compared with the file
    // table anew.
    virtual void didDetectThatChangesWereLost(Monitor*, const std::string& /*fsPath*/,
                                              bool /*dropped*/) {}
};
