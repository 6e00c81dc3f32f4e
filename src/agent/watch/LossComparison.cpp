/*
 * Sorts the differences between two maps keyed by place, the table's rows and the service's items,
 * in two passes of the constructor. The first pass fills gone_, and the second needs that set
 * complete, because a file row inside one of its places is not sent. Both passes file names under
 * their parent folder in kept_, from which the count and the warning lines are read afterwards.
 */
#include "agent/watch/LossComparison.h"

#include <chrono>

#include "agent/database/STVDrivenFile.h"

namespace {

std::string quotedList(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
    return list;
}

}  // namespace

LossComparison::LossComparison(const std::map<VolumePath, File>& rows,
                               const ServiceListing::Items& items,
                               const std::set<VolumePath>& leaving) {
    const auto matches = [&](const VolumePath& place, bool folder) {
        const auto row = rows.find(place);
        return row != rows.end() && row->second->is_folder() == folder;
    };
    // What the service holds where the table has nothing, or an item of the other kind: the
    // topmost of such a tree is named, with what it holds.
    for (const auto& [place, item] : items) {
        if (matches(place, item.folder) || inside(place, leaving)) continue;
        const auto parent = place.parent();
        // With /a and /a/b at the service and neither in the table, /a is named and /a/b is
        // skipped here, as /a already stands for it.
        if (items.count(parent) && !matches(parent, true)) continue;
        gone_.insert(place);
        kept_[parent].gone.push_back(place.name());
    }
    using std::chrono::floor;
    using std::chrono::seconds;
    for (const auto& [place, row] : rows) {
        // Folder rows go into none of the lists; they matter only to the matching above.
        if (row->is_folder()) continue;
        // The service's item of the other kind stays: nothing is sent at or below it.
        if (inside(place, gone_)) {
            notHeld_.push_back(row);
            continue;
        }
        const auto item = items.find(place);
        if (item == items.end()) {
            toSend_.push_back(row);
            continue;
        }
        const auto& modified = row->modify_date();
        const auto& atService = item->second.modified;
        if (!modified || !atService) {
            // Without both dates neither side can be shown to be newer, so the disk's file is sent
            // even when the sizes agree.
            toSend_.push_back(row);
        } else if (floor<seconds>(*modified) > floor<seconds>(*atService)) {
            toSend_.push_back(row);
        } else if (item->second.size != row->size() ||
                   floor<seconds>(*modified) != floor<seconds>(*atService)) {
            // The disk's date is not later here, so the service's is newer or the seconds are
            // equal and the sizes differ. Dates of 5.9 s and 5.0 s both count as 5, and then size
            // decides; a file equal in both lands in no list.
            notHeld_.push_back(row);
            kept_[place.parent()].older.push_back(place.name());
        }
    }
}

bool LossComparison::inside(const VolumePath& place, const std::set<VolumePath>& places) {
    // Tests the place itself first and the root last, so a set that holds the root covers
    // everything.
    for (auto at = place;; at = at.parent()) {
        if (places.count(at)) return true;
        if (at.isRoot()) return false;
    }
}

std::size_t LossComparison::keptCount() const {
    std::size_t count = 0;
    for (const auto& [folder, kept] : kept_) count += kept.gone.size() + kept.older.size();
    return count;
}

std::vector<std::string> LossComparison::warnings(const std::string& mountPoint) const {
    std::vector<std::string> lines;
    for (const auto& [folder, kept] : kept_) {
        std::string what;
        if (!kept.gone.empty()) what = "no longer on the disk: " + quotedList(kept.gone);
        if (!kept.older.empty())
            what += (what.empty() ? "" : "; ") +
                    std::string("only in an older version on the disk: ") + quotedList(kept.older);
        lines.push_back("The volume at " + mountPoint + " lost in " + folder.text() +
                        " what the service still holds: " + what +
                        ". The service keeps them as they are until they are deleted or edited.");
    }
    return lines;
}
