#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/VolumePath.h"
#include "platform/Scheduler.h"

class STVEventJournalEntry;
class STVOperation;

// One journal row on its way to the service, as the journal watcher knows it from the pass that
// first looked at it until the row is settled: which file and places it names, what it asks
// for, and where it stands, with why. The journal watcher's thread owns every such record; the
// other threads tell it of an operation's end by message (see STVEventWatcher).
struct JournalRow {
    enum class Kind { Upload, Move, Deletion };
    enum class State {
        // Not looked at in the last pass: younger than 5 s, or beyond the rows it took.
        Resting,
        // An upload waits while a move of its file or of a folder above it is in the journal; a
        // deletion waits for its file's move.
        WaitingForMove,
        // An upload of a file changed less than 5 s ago.
        WaitingForWrites,
        // A deletion of an item inside a folder whose deletion is in the journal too: that one
        // deletes the item at the service, and its settling takes this row along.
        LeftToFolder,
        // A row before it names the same file or a place at, inside or above one of its places.
        HeldBack,
        // Its operation waits in the device's queue, runs, or has ended while the journal's
        // writer still settles the row.
        Queued,
        Running,
        Settling,
        // Settled: the journal's writer has carried out what the end asked for.
        Done,
        // Gone from the journal without an operation (overtaken, invalid, no place, too many
        // tries), or left to a later pass (its operation cancelled before it ran).
        Dropped,
    };
    using TimePoint = platform::Scheduler::WallClock::time_point;

    std::string id;
    std::string fileId;
    // The row's path, and the path a move came from.
    std::optional<VolumePath> place;
    std::optional<VolumePath> from;
    Kind kind = Kind::Upload;
    int64_t tries = 0;
    TimePoint waitingSince{};
    State state = State::Resting;
    // Why it is in its state: the row and place that hold it back, or why it was dropped.
    std::string reason;
    // While queued, running or settling: the operation made for it.
    std::weak_ptr<const STVOperation> operation;

    // The record of a row of a known type; none for another.
    static std::optional<JournalRow> of(const STVEventJournalEntry& event, TimePoint now);

    // Whether it holds back the rows after it that share its file or a place (see waitsFor).
    bool holdsBack() const;
    // Whether its work is on its way: a later row of its file or at its places waits for it
    // across passes, not only within one.
    bool isOnItsWay() const;
    // "row E-7 (upload of file F-3 at /a.txt): held back by row E-5 at /a.txt".
    std::string description() const;
};

const char* nameOf(JournalRow::State state);
const char* nameOf(JournalRow::Kind kind);

// Why `later` must wait for `earlier`, a row before it in the journal: the text of the reason,
// or nothing when it may go first. A row waits for an earlier row that holds rows back (one on
// its way, one held back itself, or a deletion that waits for its file's move) when both are of
// the same file, or when a place of one is at, inside or above a place of the other: the service
// hears of the changes at one place in the order they were made, whichever files made them. Three
// earlier rows hold nothing back: an upload that waits for a move of its file or of a folder
// above it (it goes wherever the moves lead, after them), an upload that waits for its file's
// writes to end, and a deletion left to the deletion of a folder above it (that one goes in its
// place).
std::optional<std::string> waitsFor(const JournalRow& later, const JournalRow& earlier);
