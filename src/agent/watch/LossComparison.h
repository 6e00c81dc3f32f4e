#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/client/ServiceListing.h"
#include "common/VolumePath.h"

class STVDrivenFile;

// A file table older than what the service confirmed (the disk lost its last writes, or an older
// copy of it was plugged in) against what the service holds below the selected folders. The
// service may hold the only copy left of what the disk lost, so its side is kept as it is: what
// it holds where the disk has nothing (or an item of the other kind) stays, and so does a file
// whose copy there is newer (by date, to the second, as the service answers) than the disk's.
// What the disk has that the service lacks, or holds older, goes there. Nothing here is
// journalled or stored; the caller does that.
class LossComparison {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    // `rows`: the table's live rows at and below the selected folders, by place. `leaving`:
    // places the journal already takes away from the service (the user's own deletions and
    // moves, not sent yet): what the service holds there is not the disk's loss.
    LossComparison(const std::map<VolumePath, File>& rows, const ServiceListing::Items& items,
                   const std::set<VolumePath>& leaving = {});

    // Files the service lacks, or holds with an older date: sent again.
    const Files& toSend() const { return toSend_; }
    // Files the service holds otherwise and keeps (a newer version, or an item of the other kind
    // at or above them): their bytes are not the ones the service holds.
    const Files& notHeld() const { return notHeld_; }
    // How many items the service keeps for the disk (a folder counts once, with what it holds).
    std::size_t keptCount() const;
    // One WARN line a folder, naming what the service keeps there.
    std::vector<std::string> warnings(const std::string& mountPoint) const;

  private:
    struct Kept {
        std::vector<std::string> gone;   // no longer on the disk
        std::vector<std::string> older;  // only in an older version on the disk
    };
    // Whether `place` is one of `places` or lies below one.
    static bool inside(const VolumePath& place, const std::set<VolumePath>& places);

    std::set<VolumePath> gone_;
    std::map<VolumePath, Kept> kept_;
    Files toSend_;
    Files notHeld_;
};
