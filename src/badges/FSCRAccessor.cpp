/*
 * Reads the folder rules of the table "fscr" as two lists, split by the exclude column; both come
 * from rules(), which turns each stored folder into a local path on the volume. The answer is all
 * or nothing: nullopt means the query or the reading of its rows failed, an empty vector that no
 * row matched.
 */
#include "badges/FSCRAccessor.h"

#include "badges/ResultRows.h"
#include "common/database/SQLiteDatabase.h"
#include "common/database/SQLiteResultSet.h"

namespace {

std::optional<std::string> textOf(SQLiteResultSet& rows, const char* column) {
    return rows.stringForColumnIndex(rows.columnIndexForName(column));
}

// The rule's folder on the volume, read loosely so that a text an older version wrote not
// quite in form still names its folder; a missing one is the volume's root.
VolumePath storedFolder(const std::optional<std::string>& text) {
    // A text that even the loose reading refuses gives a default VolumePath, so its rule is kept,
    // not dropped.
    return VolumePath::parseLoosely(text.value_or("/")).value_or(VolumePath());
}

}  // namespace

std::optional<std::vector<BadgeFolderRule>> FSCRAccessor::notExcludedNodes(
    SQLiteDatabase& database) const {
    return rules(database, false);
}

std::optional<std::vector<BadgeFolderRule>> FSCRAccessor::excludedNodes(
    SQLiteDatabase& database) const {
    return rules(database, true);
}

std::optional<std::vector<BadgeFolderRule>> FSCRAccessor::rules(SQLiteDatabase& database,
                                                                bool excluded) const {
    // The query sets no sort order, so a caller that needs one must sort by the rules' `order`
    // field.
    auto rows = database.executeQuery(excluded ? "SELECT * FROM fscr WHERE exclude=1;"
                                               : "SELECT * FROM fscr WHERE exclude=0;");
    if (!rows) return std::nullopt;
    std::vector<BadgeFolderRule> found;
    const bool complete = readEachRow(*rows, [this, &found](SQLiteResultSet& row) {
        BadgeFolderRule rule;
        rule.fscr_id = textOf(row, "fscr_id");
        rule.root_folder = volume_.toLocal(storedFolder(textOf(row, "root_folder")));
        rule.path_filter = textOf(row, "path_filter");
        rule.content_type = textOf(row, "content_type");
        rule.order = row.intForColumnIndex(row.columnIndexForName("order"));
        rule.exclude = row.boolForColumnIndex(row.columnIndexForName("exclude"));
        rule.fc = textOf(row, "fc");
        found.push_back(std::move(rule));
    });
    // Rows read before a failure are discarded, so a caller cannot mistake part of the rules for
    // the whole set.
    if (!complete) return std::nullopt;
    return found;
}
