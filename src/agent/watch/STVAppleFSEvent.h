#pragma once

#include <cstdint>
#include <string>

// True when every bit of `mask` is set in `flags`.
inline bool stvCheckFlag(std::uint32_t flags, std::uint32_t mask) {
    return (flags & mask) == mask;
}

// One event of the file-system event stream as it was delivered, stamped with the number of the
// stream call-back (portion) that brought it. Filled once and then only read, so it may be read
// from any thread.
class STVAppleFSEvent {
  public:
    // `renameCookie` is shared by the two halves of one move and by nothing else; 0 when
    // unknown or not a move.
    STVAppleFSEvent(std::string eventPath, std::uint32_t eventFlags, std::uint64_t eventId,
                    std::uint64_t portionId, std::uint32_t renameCookie = 0);

    const std::string& eventPath() const { return eventPath_; }
    void setEventPath(std::string eventPath) { eventPath_ = std::move(eventPath); }
    std::uint32_t eventFlags() const { return eventFlags_; }
    void setEventFlags(std::uint32_t eventFlags) { eventFlags_ = eventFlags; }
    std::uint64_t eventId() const { return eventId_; }
    void setEventId(std::uint64_t eventId) { eventId_ = eventId; }
    std::uint64_t portionId() const { return portionId_; }
    void setPortionId(std::uint64_t portionId) { portionId_ = portionId; }
    std::uint32_t renameCookie() const { return renameCookie_; }

    bool isFlagSet(std::uint32_t mask) const { return stvCheckFlag(eventFlags_, mask); }
    bool mustRescanSubdirs() const;
    bool eventsWereDroppedInUserspace() const;
    bool eventsWereDroppedInKernel() const;
    bool eventIdsWereWrapped() const;
    bool historyHasBeenLoaded() const;
    bool eventsWereDropped() const;
    // Dropped events or wrapped ids: ids before and after it are not comparable.
    bool idsSequenceHasBeenExpired() const;

    // The file-level flags reduced to the one change that counts.
    void getFixedFileLevelEventFlagsCreated(bool* created, bool* removed, bool* modified,
                                            bool* renamed) const;
    // Renamed beats removed, removed beats created, created beats modified.
    static void fixFileLevelEventFlagsCreated(bool* created, bool* removed, bool* modified,
                                              bool* renamed);
    bool fileWasCreated() const;
    bool fileWasRemoved() const;
    bool fileWasRenamed() const;
    bool fileWasModified() const;

    std::string description() const;

  private:
    struct Reduced {
        bool created, removed, modified, renamed;
    };
    Reduced reduced() const;

    std::string eventPath_;
    std::uint32_t eventFlags_;
    std::uint64_t eventId_;
    std::uint64_t portionId_;
    std::uint32_t renameCookie_;
};
