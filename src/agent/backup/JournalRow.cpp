/*
 * Turns journal entries into rows and decides which row must wait for which. `of` derives the kind
 * from the event type and takes over the file and places the entry names; waitsFor then compares
 * two such rows by file and by place. Its answer rests on the earlier row's state at that moment,
 * through holdsBack, so that state must be settled before a later row is asked about.
 */
#include "agent/backup/JournalRow.h"

#include "agent/database/STVEventJournalEntry.h"

std::optional<JournalRow> JournalRow::of(const STVEventJournalEntry& event, TimePoint now) {
    const std::string type = event.eventType().value_or("");
    JournalRow row;
    if (type == kEventTypeCreated || type == kEventTypeChanged || type == kEventTypeScanned) {
        row.kind = Kind::Upload;
    } else if (type == kEventTypeRenamed) {
        row.kind = Kind::Move;
    } else if (type == kEventTypeDeleted) {
        row.kind = Kind::Deletion;
    } else {
        return std::nullopt;
    }
    row.id = event.eventJournalId().value_or("");
    row.fileId = event.fileId().value_or("");
    row.place = event.place();
    // Only a move came from somewhere.
    if (row.kind == Kind::Move) row.from = event.originalPlace();
    row.tries = event.retryCount();
    // The caller's time, not a date from the entry.
    row.waitingSince = now;
    return row;
}

bool JournalRow::isOnItsWay() const {
    return state == State::Queued || state == State::Running || state == State::Settling;
}

bool JournalRow::holdsBack() const {
    // A row held back holds back in turn: if row 2 waits for row 1, and row 3 shares a place only
    // with row 2, row 3 must wait too or it would overtake row 2.
    return isOnItsWay() || state == State::HeldBack ||
           (state == State::WaitingForMove && kind == Kind::Deletion);
}

std::string JournalRow::description() const {
    std::string text = "row " + id + " (" + nameOf(kind) + " of file " + fileId;
    if (from) text += " from " + from->text();
    if (place) text += " at " + place->text();
    text += "): ";
    text += nameOf(state);
    if (!reason.empty()) text += " " + reason;
    return text;
}

const char* nameOf(JournalRow::State state) {
    // No default, so that a compiler can warn of a state without a text; the return after the
    // switch serves only values outside the enum.
    switch (state) {
        case JournalRow::State::Resting:
            return "resting";
        case JournalRow::State::WaitingForMove:
            return "waiting for a move";
        case JournalRow::State::WaitingForWrites:
            return "waiting for writes to end";
        case JournalRow::State::LeftToFolder:
            return "left to the deletion of a folder above it";
        case JournalRow::State::HeldBack:
            return "held back";
        case JournalRow::State::Queued:
            return "queued";
        case JournalRow::State::Running:
            return "running";
        case JournalRow::State::Settling:
            return "settling";
        case JournalRow::State::Done:
            return "done";
        case JournalRow::State::Dropped:
            return "dropped";
    }
    return "unknown";
}

const char* nameOf(JournalRow::Kind kind) {
    switch (kind) {
        case JournalRow::Kind::Upload:
            return "upload";
        case JournalRow::Kind::Move:
            return "move";
        case JournalRow::Kind::Deletion:
            return "deletion";
    }
    return "unknown";
}

std::optional<std::string> waitsFor(const JournalRow& later, const JournalRow& earlier) {
    if (!earlier.holdsBack()) return std::nullopt;
    // Asked of every row held back before it (thousands, where the files of a folder wait for
    // its deletion): nothing is copied, and the reason is written only when there is one.
    const auto by = [&earlier] { return "by row " + earlier.id; };
    // An entry without a file id has an empty one here; two such rows are not of the same file and
    // are compared by place alone.
    if (!earlier.fileId.empty() && later.fileId == earlier.fileId)
        return by() + " of the same file";
    // Both ends of a move count, on either side. Say row 5 moves /a to /b and a later upload is at
    // /a/x.txt: /b does not touch it, but /a/x.txt is inside /a, so the answer is "by row 5 at
    // /a".
    for (const auto* mine : {&later.place, &later.from}) {
        for (const auto* theirs : {&earlier.place, &earlier.from}) {
            // At it, inside it, or above it.
            if (*mine && *theirs && ((*mine)->isInside(**theirs) || (*theirs)->isInside(**mine)))
                return by() + " at " + (*theirs)->text();
        }
    }
    return std::nullopt;
}
