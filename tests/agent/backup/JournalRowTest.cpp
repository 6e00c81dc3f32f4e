#include "agent/backup/JournalRow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/database/STVEventJournalEntry.h"

namespace {

using State = JournalRow::State;
using Kind = JournalRow::Kind;

struct RowCase {
    const char* file;
    Kind kind;
    const char* from;  // "" for none
    const char* at;
    State state;
};

JournalRow rowOf(const RowCase& c, const char* id) {
    JournalRow row;
    row.id = id;
    row.fileId = c.file;
    row.kind = c.kind;
    if (*c.from) row.from = VolumePath::parse(c.from);
    if (*c.at) row.place = VolumePath::parse(c.at);
    row.state = c.state;
    return row;
}

// The ordering rule, the one place that says which journal row waits for which: every pair the
// journal watcher's, the dispatcher's and the agent's backup tests put in its way, and the reason
// it gives. The later row's own state is never read: it is the row being looked at.
TEST(JournalRowTest, ALaterRowWaitsForAnEarlierOneOfItsFileOrAtItsPlaces) {
    const struct {
        const char* what;
        RowCase earlier;
        RowCase later;
        const char* reason;  // nullptr: it may go first
    } cases[] = {
        // A move of another file on its way, and the later row's places.
        {"moved onto the name another file left",
         {"F1", Kind::Move, "/y", "/z", State::Running},
         {"F2", Kind::Move, "/x", "/y", State::Resting},
         "by row E1 at /y"},
        {"made where another file left",
         {"F1", Kind::Move, "/y", "/z", State::Running},
         {"F2", Kind::Upload, "", "/y", State::Resting},
         "by row E1 at /y"},
        {"moved out of a folder still being moved",
         {"F1", Kind::Move, "/d", "/e", State::Running},
         {"F2", Kind::Move, "/e/g", "/g", State::Resting},
         "by row E1 at /e"},
        {"deleted in a folder still being moved",
         {"F1", Kind::Move, "/d", "/e", State::Running},
         {"F2", Kind::Deletion, "", "/e/g", State::Resting},
         "by row E1 at /e"},
        {"a folder above moved",
         {"F1", Kind::Move, "/d/f", "/d/g", State::Running},
         {"F2", Kind::Move, "/d", "/e", State::Resting},
         "by row E1 at /d/g"},
        {"elsewhere",
         {"F1", Kind::Move, "/y", "/z", State::Running},
         {"F2", Kind::Move, "/p", "/q", State::Resting},
         nullptr},
        {"a name that only begins alike",
         {"F1", Kind::Move, "/d", "/e", State::Running},
         {"F2", Kind::Move, "/ef", "/g", State::Resting},
         nullptr},
        {"moved into a folder still being moved",
         {"F1", Kind::Move, "/d", "/e", State::Running},
         {"F2", Kind::Move, "/x", "/e/x", State::Resting},
         "by row E1 at /e"},
        {"made where a move on its way arrives",
         {"F1", Kind::Move, "/x", "/moved.txt", State::Queued},
         {"F3", Kind::Upload, "", "/moved.txt", State::Resting},
         "by row E1 at /moved.txt"},
        {"a folder moved while a file in it uploads",
         {"F1", Kind::Upload, "", "/d/x", State::Running},
         {"F2", Kind::Move, "/d", "/e", State::Resting},
         "by row E1 at /d/x"},
        // Queued in the same pass is on its way too: two files moved away from one name go in
        // their order.
        {"moved from the name another file's queued move left",
         {"F1", Kind::Move, "/old", "/a.txt", State::Queued},
         {"F2", Kind::Move, "/old", "/b.txt", State::Resting},
         "by row E1 at /old"},
        // Whose work is on its way: queued, running or settling; of the same file, or not.
        {"the next file's upload while one runs",
         {"F1", Kind::Upload, "", "/a.txt", State::Running},
         {"F2", Kind::Upload, "", "/b.txt", State::Resting},
         nullptr},
        {"a newer row of the file whose upload runs",
         {"F2", Kind::Upload, "", "/b.txt", State::Running},
         {"F2", Kind::Upload, "", "/b.txt", State::Resting},
         "by row E1 of the same file"},
        {"a newer row of the file whose upload is queued",
         {"F2", Kind::Upload, "", "/b.txt", State::Queued},
         {"F2", Kind::Move, "/b.txt", "/c.txt", State::Resting},
         "by row E1 of the same file"},
        {"the deletion of a file whose move is queued",
         {"F1", Kind::Move, "/x", "/moved.txt", State::Queued},
         {"F1", Kind::Deletion, "", "/moved.txt", State::Resting},
         "by row E1 of the same file"},
        {"a row of the file whose ended row the writer still settles",
         {"F1", Kind::Upload, "", "/a.txt", State::Settling},
         {"F1", Kind::Upload, "", "/a.txt", State::Resting},
         "by row E1 of the same file"},
        {"another file at the place of a row being settled",
         {"F1", Kind::Deletion, "", "/a.txt", State::Settling},
         {"F2", Kind::Upload, "", "/a.txt", State::Resting},
         "by row E1 at /a.txt"},
        // A row held back holds back what comes after it, at its places and of its file.
        {"at the place of a row held back",
         {"F1", Kind::Move, "/x", "/y", State::HeldBack},
         {"F2", Kind::Upload, "", "/x/n", State::Resting},
         "by row E1 at /x"},
        {"of the file of a row held back",
         {"F1", Kind::Move, "/x", "/y", State::HeldBack},
         {"F1", Kind::Deletion, "", "/y", State::Resting},
         "by row E1 of the same file"},
        // A deletion that waits for its file's move holds back the new file made at its place.
        {"made again where a deletion waits for its move",
         {"F1", Kind::Deletion, "", "/moved.txt", State::WaitingForMove},
         {"F3", Kind::Upload, "", "/moved.txt", State::Resting},
         "by row E1 at /moved.txt"},
        // The exceptions: uploads that wait, and deletions left to their folder's, hold nothing
        // back.
        {"the move an upload waits for",
         {"F1", Kind::Upload, "", "/x", State::WaitingForMove},
         {"F1", Kind::Move, "/x", "/y", State::Resting},
         nullptr},
        {"at the place of an upload that waits for a folder's move",
         {"F1", Kind::Upload, "", "/d/x", State::WaitingForMove},
         {"F2", Kind::Move, "/d", "/e", State::Resting},
         nullptr},
        {"another file after one still being written",
         {"F1", Kind::Upload, "", "/growing.bin", State::WaitingForWrites},
         {"F2", Kind::Upload, "", "/done.bin", State::Resting},
         nullptr},
        {"the move of a file still being written",
         {"F1", Kind::Upload, "", "/growing.bin", State::WaitingForWrites},
         {"F1", Kind::Move, "/growing.bin", "/grown.bin", State::Resting},
         nullptr},
        {"the deletion of a folder whose file's deletion is left to it",
         {"F1", Kind::Deletion, "", "/d/x", State::LeftToFolder},
         {"F2", Kind::Deletion, "", "/d", State::Resting},
         nullptr},
        // Rows not on their way hold nothing back.
        {"after a resting row",
         {"F1", Kind::Upload, "", "/a.txt", State::Resting},
         {"F1", Kind::Upload, "", "/a.txt", State::Resting},
         nullptr},
        {"after a row done",
         {"F1", Kind::Move, "/a", "/b", State::Done},
         {"F2", Kind::Upload, "", "/b", State::Resting},
         nullptr},
        {"after a row dropped",
         {"F1", Kind::Deletion, "", "/a", State::Dropped},
         {"F2", Kind::Upload, "", "/a", State::Resting},
         nullptr},
        // The root is above every place.
        {"anything after a row at the root on its way",
         {"F1", Kind::Move, "/a", "/", State::Queued},
         {"F2", Kind::Upload, "", "/b/c", State::Resting},
         "by row E1 at /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reason = waitsFor(rowOf(c.later, "E2"), rowOf(c.earlier, "E1"));
        if (c.reason) {
            EXPECT_EQ(reason, std::optional<std::string>(c.reason));
        } else {
            EXPECT_EQ(reason, std::nullopt);
        }
    }
}

// The record names its row, its places and its state in the log's words.
TEST(JournalRowTest, ARecordIsMadeFromItsRowAndDescribedByName) {
    STVEventJournalEntry entry;
    entry.setEventJournalId("E7");
    entry.setEventType(std::string(kEventTypeRenamed));
    entry.setFileId("F3");
    entry.setPath("/b");
    entry.setOriginalPath("a/");
    entry.setRetryCount(2);
    auto row = JournalRow::of(entry, {});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, Kind::Move);
    EXPECT_EQ(row->tries, 2);
    row->state = State::HeldBack;
    row->reason = "by row E5 at /a";
    EXPECT_EQ(row->description(),
              "row E7 (move of file F3 from /a at /b): held back by row E5 at /a");

    entry.setEventType(std::string("Touched"));
    EXPECT_FALSE(JournalRow::of(entry, {}));
}

}  // namespace
