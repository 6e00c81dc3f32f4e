#pragma once

#include <string>

class STVAppleFSEventWatcher;

// The changes the event decoder reports, on the file-watcher thread. Every callback is
// optional: a delegate says which it takes (takenCallbacks), and the decoder makes no other,
// nor looks at the disk for one it would not make.
class IAppleFSEventWatcherDelegate {
  public:
    enum Callback : unsigned {
        kChangeOfRootDirectory = 1u << 0,
        kEventsWereDroppedInRootDirectory = 1u << 1,
        kChangeOfContentsInDirectory = 1u << 2,
        kFileWasModified = 1u << 3,
        kFileWasRemoved = 1u << 4,
        kFileWasCreated = 1u << 5,
        kFileWasRenamed = 1u << 6,
        kPermissionsHaveBeenChanged = 1u << 7,
        kSomethingHappenedWithExistentFile = 1u << 8,
        kSomethingHappenedWithInexistentFile = 1u << 9,
        kFileMightBeRenamed = 1u << 10,
        kGoodRenamedEventInBrokenSequence = 1u << 11,
        kFilesWereExchanged = 1u << 12,
        kItemArrived = 1u << 13,
    };

    virtual ~IAppleFSEventWatcherDelegate() = default;
    // The callbacks taken, as a mask of Callback bits.
    virtual unsigned takenCallbacks() const = 0;

    // Around a run of events handled one after another (whatever callbacks are taken): what
    // the calls in between store may be kept in one commit, made at its end. `moreFollow` when
    // another run follows at once.
    virtual void willHandleRunOfEvents(STVAppleFSEventWatcher*) {}
    virtual void didHandleRunOfEvents(STVAppleFSEventWatcher*, bool /*moreFollow*/) {}

    virtual void didDetectChangeOfRootDirectoryAtPath(STVAppleFSEventWatcher*, const std::string&) {
    }
    // The folder's trees must be looked at again: `dropped` when changes were let go, false when
    // only the time before the watching began is not known (the watched folders changed).
    virtual void didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                                                     const std::string&,
                                                                     bool /*dropped*/) {}
    virtual void didDetectChangeOfContentsInDirectoryAtPath(STVAppleFSEventWatcher*,
                                                            const std::string&,
                                                            bool /*mustRescanSubdirs*/) {}
    virtual void didDetectThatFileWasModified(STVAppleFSEventWatcher*, const std::string&,
                                              bool /*isDirectory*/) {}
    virtual void didDetectThatFileWasRemoved(STVAppleFSEventWatcher*, const std::string&) {}
    // The item was there when the event was read; it may be gone again by now.
    virtual void didDetectThatFileWasCreated(STVAppleFSEventWatcher*, const std::string&,
                                             bool /*isDirectory*/) {}
    virtual void didDetectThatFileWasRenamedFromPath(STVAppleFSEventWatcher*,
                                                     const std::string& /*from*/,
                                                     const std::string& /*to*/) {}
    virtual void didDetectThatPermissionsHaveBeenChangedForFile(STVAppleFSEventWatcher*,
                                                                const std::string&) {}
    virtual void didDetectThatSomethingHappenedWithExistentFile(STVAppleFSEventWatcher*,
                                                                const std::string&,
                                                                bool /*isDirectory*/) {}
    virtual void didDetectThatSomethingHappenedWithInexistentFile(STVAppleFSEventWatcher*,
                                                                  const std::string&) {}
    virtual void didDetectThatFileMightBeRenamedFromPath(STVAppleFSEventWatcher*,
                                                         const std::string& /*from*/,
                                                         const std::string& /*to*/) {}
    virtual void didDetectGoodRenamedEventInBrokenSequence(STVAppleFSEventWatcher*,
                                                           const std::string&) {}
    // The items at the two paths traded places in one step (renameat2 with RENAME_EXCHANGE),
    // or so it looked: each path holds another item than before, whatever its size and date
    // (or none, when it went again since).
    virtual void didDetectThatFilesWereExchanged(STVAppleFSEventWatcher*,
                                                 const std::string& /*first*/,
                                                 const std::string& /*second*/) {}
    // An item was moved to the path from where nothing is watched (its move's first half never
    // came): another item than any known there, whatever its size and date. A delegate that does
    // not take it is told that something happened with the existent item.
    virtual void didDetectThatItemArrivedAtPath(STVAppleFSEventWatcher*, const std::string&,
                                                bool /*isDirectory*/) {}
};
