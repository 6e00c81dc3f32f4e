/*
 * Finds the volume a path lies on and keeps, for each mount point, whether calls on it answer.
 * of() matches the path against a cached copy of the mount table and hands out the one shared
 * state for that mount point. A caller asks bound() before a call, reports an overrun with
 * tookTooLong() and, once that same call returns, leftBehindEnded(); the two reports must pair up,
 * because they raise and lower one count. The table's mutex is separate from each volume's, and
 * log lines are written after the volume's mutex is released.
 */
#include "agent/workers/VolumeCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "common/STVLogger.h"
#include "platform/MountTable.h"
#include "platform/XML.h"

namespace {

// The mount points of the mount table, longest first, and each volume's state. A call left
// behind may end while the program exits, after its static objects are gone: never destroyed.
struct Volumes {
    std::mutex mutex;
    int mountInfo = -1;  // kept open: polled, it tells whether the table changed since
    std::vector<std::string> mountPoints;
    std::map<std::string, std::shared_ptr<VolumeCalls>> owners;
};
Volumes& volumes() {
    static auto* const table = new Volumes;
    return *table;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[16384];
    // The descriptor stays open between reads, so without going back to the start a second read
    // would find only the end of the file.
    if (lseek(fd, 0, SEEK_SET) < 0) return text;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Reads the table again when it changed since it was read last (or was never read).
void readMountPointsIfChanged(Volumes& table) {
    if (table.mountInfo < 0) {
        table.mountInfo = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        // The descriptor stays -1, so the next call tries to open it again; until then the list is
        // empty and of() puts every path on "/".
        if (table.mountInfo < 0) return;
    } else {
        // The kernel flags a changed mount table with POLLPRI and POLLERR. The zero timeout makes
        // this a mere check, and an unchanged table keeps the list already read.
        pollfd changed{table.mountInfo, POLLPRI, 0};
        if (poll(&changed, 1, 0) <= 0 || !(changed.revents & (POLLPRI | POLLERR))) return;
    }
    std::vector<std::string> points;
    std::istringstream lines(readAll(table.mountInfo));
    for (std::string line; std::getline(lines, line);) {
        // id, parent id, major:minor, root, mount point, ...
        std::istringstream fields(line);
        std::string field;
        // The empty body is enough: the fifth extraction leaves the mount point in `field`,
        // "/mnt/a" for "36 35 98:0 / /mnt/a". Spaces inside a mount point are escaped in the
        // table, so unescaping has to wait until after the split.
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (!field.empty()) points.push_back(platform::MountTable::unescape(field));
    }
    // of() stops at its first match, so the longest must come first: "/mnt/a/b/f" has to meet
    // "/mnt/a/b" before "/mnt/a" and "/".
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    table.mountPoints = std::move(points);
}

// The prefix must end at a path separator: "/mnt/ab/f" does not lie on "/mnt/a", as the next
// character is "b". The root is handled apart because its own slash already is that separator.
bool liesOn(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return !path.empty() && path.front() == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

void log(STVLogLevel level, const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(level, "", message, false);
}

}  // namespace

std::shared_ptr<VolumeCalls> VolumeCalls::of(const std::string& path) {
    auto& table = volumes();
    std::lock_guard lock(table.mutex);
    readMountPointsIfChanged(table);
    std::string mountPoint = "/";
    for (const auto& point : table.mountPoints)
        if (liesOn(path, point)) {
            mountPoint = point;
            break;
        }
    // Entries are not removed, so a volume mounted again at the same place meets its earlier
    // state.
    auto& owner = table.owners[mountPoint];
    if (!owner) owner = std::make_shared<VolumeCalls>(mountPoint);
    return owner;
}

VolumeCalls::VolumeCalls(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}

std::optional<VolumeCalls::Clock::duration> VolumeCalls::bound(Clock::duration limit) const {
    std::lock_guard lock(mutex_);
    if (!quietSince_) return limit;
    // The count matters only while the volume is quiet. With fewer than four calls held, a limit
    // of 30 s becomes 5 s, while one of 3 s stays 3 s.
    if (held_ >= kMostHeld) return std::nullopt;
    return std::min<Clock::duration>(limit, kQuietBound);
}

bool VolumeCalls::answers() const {
    std::lock_guard lock(mutex_);
    return !quietSince_;
}

void VolumeCalls::tookTooLong(const std::string& file, Clock::duration bound) {
    std::chrono::system_clock::time_point since;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        ++held_;
        if (!quietSince_) {
            // Dated back by the bound to when the call began: an overrun of 30 s noticed at
            // 10:00:30 gives 10:00:00.
            quietSince_ = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(bound));
            first = true;
        }
        since = *quietSince_;
    }
    const std::string took =
        "A read of " + XML::printableText(file) + " took longer than " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
    if (first)
        log(STVLogLevelWarn,
            took + ": its file system does not answer. The volume " +
                XML::printableText(mountPoint_) + " is quiet since " + dateText(since) +
                ": its files are tried again once it answers, and the other volumes go on");
    else
        log(STVLogLevelInfo, took + " too, on the volume " + XML::printableText(mountPoint_) +
                                 " quiet since " + dateText(since));
}

void VolumeCalls::leftBehindEnded() {
    std::optional<std::chrono::system_clock::time_point> was;
    {
        std::lock_guard lock(mutex_);
        --held_;
        // One answer ends the quiet even if other calls are still held: of four, three stay
        // counted, so a single new overrun makes the volume quiet again and refuses further calls.
        // Later returns find no date and log nothing.
        was = std::exchange(quietSince_, std::nullopt);
    }
    if (was)
        log(STVLogLevelInfo, "The volume " + XML::printableText(mountPoint_) +
                                 " answers again (quiet since " + dateText(*was) + ")");
}

std::optional<std::chrono::system_clock::time_point> VolumeCalls::quietSince() const {
    std::lock_guard lock(mutex_);
    return quietSince_;
}

std::string VolumeCalls::dateText(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm calendar{};
    char text[32] = "";
    if (gmtime_r(&seconds, &calendar))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &calendar);
    return text;
}
