/*
 * Answers questions about one event by testing its flag word against the stream's constants; the
 * stored flags are not changed here. The drop and wrap tests join up in
 * idsSequenceHasBeenExpired(), on which the event queue cuts its ordering. The four file-level
 * questions go through reduced(), so at most one of them is true for an event.
 */
#include "agent/watch/STVAppleFSEvent.h"

#include <array>

#include "platform/FileEventStream.h"

using Stream = platform::FileEventStream;

STVAppleFSEvent::STVAppleFSEvent(std::string eventPath, std::uint32_t eventFlags,
                                 std::uint64_t eventId, std::uint64_t portionId,
                                 std::uint32_t renameCookie)
    : eventPath_(std::move(eventPath)),
      eventFlags_(eventFlags),
      eventId_(eventId),
      portionId_(portionId),
      renameCookie_(renameCookie) {}

bool STVAppleFSEvent::mustRescanSubdirs() const {
    return isFlagSet(Stream::kMustScanSubDirs);
}

bool STVAppleFSEvent::eventsWereDroppedInUserspace() const {
    return isFlagSet(Stream::kUserDropped);
}

bool STVAppleFSEvent::eventsWereDroppedInKernel() const {
    return isFlagSet(Stream::kKernelDropped);
}

bool STVAppleFSEvent::eventIdsWereWrapped() const {
    return isFlagSet(Stream::kEventIdsWrapped);
}

bool STVAppleFSEvent::historyHasBeenLoaded() const {
    return isFlagSet(Stream::kHistoryDone);
}

bool STVAppleFSEvent::eventsWereDropped() const {
    return eventsWereDroppedInUserspace() || eventsWereDroppedInKernel();
}

// A wrap counts like a drop because ids restart: an id of 3 that follows 900 is then the newer
// one, and sorting the two by id would swap them.
bool STVAppleFSEvent::idsSequenceHasBeenExpired() const {
    return eventsWereDropped() || eventIdsWereWrapped();
}

void STVAppleFSEvent::getFixedFileLevelEventFlagsCreated(bool* created, bool* removed,
                                                         bool* modified, bool* renamed) const {
    *created = isFlagSet(Stream::kItemCreated);
    *removed = isFlagSet(Stream::kItemRemoved);
    *renamed = isFlagSet(Stream::kItemRenamed);
    *modified = isFlagSet(Stream::kItemModified);
    // The raw bits can be set together, so the outputs may hold a mix until this call leaves at
    // most one of them true.
    fixFileLevelEventFlagsCreated(created, removed, modified, renamed);
}

// Works in place on all four values, none of which may be null. Created, removed and modified
// together come out as removed alone: the second branch clears the other two.
void STVAppleFSEvent::fixFileLevelEventFlagsCreated(bool* created, bool* removed, bool* modified,
                                                    bool* renamed) {
    if (*renamed) {
        *created = *removed = *modified = false;
    } else if (*removed) {
        *created = *modified = false;
    } else if (*created) {
        *modified = false;
    }
}

STVAppleFSEvent::Reduced STVAppleFSEvent::reduced() const {
    Reduced flags{};
    getFixedFileLevelEventFlagsCreated(&flags.created, &flags.removed, &flags.modified,
                                       &flags.renamed);
    return flags;
}

bool STVAppleFSEvent::fileWasCreated() const {
    return reduced().created;
}

bool STVAppleFSEvent::fileWasRemoved() const {
    return reduced().removed;
}

bool STVAppleFSEvent::fileWasRenamed() const {
    return reduced().renamed;
}

bool STVAppleFSEvent::fileWasModified() const {
    return reduced().modified;
}

std::string STVAppleFSEvent::description() const {
    // One letter a flag bit, from 0x1 up; root changed and item renamed share "R".
    static constexpr std::array<char, 19> kLetters = {'S', 'U', 'K', 'I', 'H', 'R', 'n',
                                                      'u', 'A', 'D', 'i', 'R', 'M', 'm',
                                                      'o', 'x', 'f', 'd', 'y'};
    std::string letters;
    for (std::size_t bit = 0; bit < kLetters.size(); ++bit) {
        // The position gives the bit, which tells the two R's apart: flags 0x5 print S_K and then
        // sixteen underscores.
        letters += isFlagSet(std::uint32_t{1} << bit) ? kLetters[bit] : '_';
    }
    return "AFSEvent #" + std::to_string(eventId_) + ", " + letters + ", path: " + eventPath_ +
           ", portion: " + std::to_string(portionId_);
}
