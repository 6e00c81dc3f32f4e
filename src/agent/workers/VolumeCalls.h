#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The state of the calls on one volume's files (one mounted file system), kept for every call
// that BoundedRead makes on them, whoever makes it (the scanner, the monitors, the file watcher,
// the journal watcher, the uploads). A volume gone quiet as a whole (a share whose server went
// away, a FUSE program that stopped answering) then costs one limit, not one per file:
//
//   answering --a call takes longer than the limit--> quiet since ... (one WARN)
//   quiet --a call left behind answers at last--> answering (one INFO)
//
// While the volume is quiet a new call is given kQuietBound, not the whole limit, and once
// kMostHeld calls on it are left behind without answering, no new call is made on it until one
// of them answers: the callers are answered nothing at once. So a volume quiet as a whole holds
// a few threads, not one a file, and its callers wait one limit, not one a file; a volume quiet
// under some of its files only (a FUSE program that holds those) still answers the calls on the
// others meanwhile, until a few of its files are held. Any thread.
class VolumeCalls {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuietBound{5};
    static constexpr int kMostHeld = 4;

    // The volume the local path lies on, found in the mount table (never by a call on the
    // path): the one whose mount point is the path's longest leading folder.
    static std::shared_ptr<VolumeCalls> of(const std::string& path);

    explicit VolumeCalls(std::string mountPoint);

    const std::string& mountPoint() const { return mountPoint_; }
    // The bound of a new call (`limit`, or less while the volume is quiet), or none when no
    // call is to be made now.
    std::optional<Clock::duration> bound(Clock::duration limit) const;
    // Whether the volume is not quiet.
    bool answers() const;
    // A call on `file` took longer than its bound and is left behind: the first makes the
    // volume quiet since it began, with a WARN; the others while it is quiet are noted at INFO.
    void tookTooLong(const std::string& file, Clock::duration bound);
    // A call left behind answered at last: the volume answers.
    void leftBehindEnded();

    // The date the volume has been quiet since, as the log gives it.
    std::optional<std::chrono::system_clock::time_point> quietSince() const;
    // A date as the log's lines about quiet volumes give it: "2026-12-18 10:30:00 UTC".
    static std::string dateText(std::chrono::system_clock::time_point date);

  private:
    const std::string mountPoint_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::system_clock::time_point> quietSince_;
    int held_ = 0;  // calls left behind that have not returned yet
};
