/*
 * Turns the text of mountinfo into a list of volumes and watches that file for changes. scan()
 * goes line by line, drops what it cannot parse, kernel file systems, bind mounts and repeats,
 * then fills in a Volume with help from sysfs and the label links. volumes() is scan() on the
 * system's paths. watch() starts a thread that hands the call-back to a run loop and leaves
 * rereading the table to the receiver. The current table is one process-wide pointer under its own
 * mutex.
 */
#include "platform/MountTable.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/RunLoop.h"
#include "platform/SystemPaths.h"
#include "platform/Thread.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kLoopMajor = 7;
constexpr unsigned kCdromMajor = 11;

// Kernel interfaces and other file systems that hold no files of the user.
const std::set<std::string>& pseudoFileSystems() {
    static const std::set<std::string> types = {
        "autofs",    "binfmt_misc", "bpf",      "cgroup",     "cgroup2",     "configfs",
        "debugfs",   "devpts",      "devtmpfs", "efivarfs",   "fusectl",     "hugetlbfs",
        "mqueue",    "nsfs",        "proc",     "pstore",     "rpc_pipefs",  "securityfs",
        "selinuxfs", "sysfs",       "tracefs",  "fuse.lxcfs", "fuse.portal", "fuse.gvfsd-fuse"};
    return types;
}

std::string readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether the block device at `device` (a folder of /sys/devices) sits on a removable or
// external disk, following the disks a mapped device (encryption, volume groups) is made of.
bool isExternalDevice(const fs::path& device, int depth) {
    std::error_code error;
    if (device.string().find("/usb") != std::string::npos) return true;
    // A partition's folder has no "removable" file; the folder of its disk, one level up, does.
    fs::path disk = fs::exists(device / "partition", error) ? device.parent_path() : device;
    if (readFirstLine(disk / "removable") == "1") return true;
    if (depth > 4) return false;
    // A disk without a "slaves" folder gives an empty loop. One external disk underneath is enough
    // to make the whole device external.
    for (const auto& slave : fs::directory_iterator(disk / "slaves", error)) {
        auto resolved = fs::canonical(slave.path(), error);
        if (!error && isExternalDevice(resolved, depth + 1)) return true;
    }
    return false;
}

// Polls the mountinfo file on a thread of its own. Epoll cannot serve here: it polls the file
// again before it reports, and the file reports a change only to the first poll after it.
class SystemWatch : public MountTable::Watch {
  public:
    SystemWatch(int fd, RunLoop& loop, std::function<void()> changed)
        : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::weak_ptr<RunLoop> weakLoop = loop.shared_from_this();
        const int stop = stop_;
        // The thread gets copies of the descriptors and a weak loop: it does not keep the loop
        // alive, and ends by itself when it wakes to find the loop gone.
        thread_ = Thread::start("mount table", [fd, stop, weakLoop, changed] {
            pollfd polled[2] = {{fd, POLLPRI, 0}, {stop, POLLIN, 0}};
            while (poll(polled, 2, -1) >= 0 || errno == EINTR) {
                if (polled[1].revents) return;
                auto target = weakLoop.lock();
                if (!target) return;
                if (polled[0].revents & (POLLPRI | POLLERR)) {
                    target->perform(changed, RunLoop::kDefaultMode);
                }
            }
        });
    }
    ~SystemWatch() override {
        // The write makes stop_ readable, which ends a poll that has no timeout. The descriptors
        // are closed after the wait because the thread polls them by number.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(stop_, &one, sizeof one);
        if (thread_) thread_->waitUntilFinished(std::chrono::seconds(10));
        close(stop_);
        close(fd_);
    }

  private:
    int fd_;
    int stop_;
    std::shared_ptr<Thread> thread_;
};

std::mutex currentLock;
std::shared_ptr<MountTable>& currentTable() {
    static std::shared_ptr<MountTable> table;
    return table;
}

}  // namespace

std::vector<Volume> MountTable::volumes() {
    return scan(Locations(), paths::homeDirectory().value_or(""));
}

std::unique_ptr<MountTable::Watch> MountTable::watch(RunLoop& loop, std::function<void()> changed) {
    int fd = open(Locations().mountInfo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_unique<SystemWatch>(fd, loop, std::move(changed));
}

std::shared_ptr<MountTable> MountTable::current() {
    std::lock_guard lock(currentLock);
    auto& table = currentTable();
    // After setCurrent(nullptr) the next call makes a plain table here. Callers share ownership,
    // so a table replaced meanwhile lives on for them.
    if (!table) table = std::make_shared<MountTable>();
    return table;
}

void MountTable::setCurrent(std::shared_ptr<MountTable> table) {
    std::lock_guard lock(currentLock);
    currentTable() = std::move(table);
}

std::string MountTable::unescape(const std::string& field) {
    std::string result;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash counts only with three octal digits after it: "a\040b" gives "a b", since
        // octal 40 is 32, while "a\04" stays as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                result += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        result += field[i];
    }
    return result;
}

std::string MountTable::unescapeLabel(const std::string& name) {
    std::string result;
    for (size_t i = 0; i < name.size(); ++i) {
        // "My\x20Disk" gives "My Disk"; an escape cut short or without two hex digits stays as
        // written.
        if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size()) {
            const std::string digits = name.substr(i + 2, 2);
            if (digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                result += static_cast<char>(std::stoi(digits, nullptr, 16));
                i += 3;
                continue;
            }
        }
        result += name[i];
    }
    return result;
}

bool MountTable::isBrowsable(const std::string& mountPoint, const std::string& home) {
    auto within = [](const std::string& path, const std::string& folder) {
        if (folder.empty()) return false;
        if (folder == "/") return true;
        return path == folder || path.rfind(folder + "/", 0) == 0;
    };
    if (mountPoint == "/") return true;
    for (const char* place : {"/media", "/run/media", "/mnt"}) {
        if (within(mountPoint, place)) return true;
    }
    // Every mount lies inside a home of "/", so the tests below would let all of them through.
    if (home.empty() || home == "/") return false;
    // A file system that holds the home, such as a separate /home.
    if (within(home, mountPoint)) return true;
    // With the home "/home/u", "/home/u/disk" passes and "/home/u/.cache/x" does not. The search
    // starts past the home, so a hidden folder above the home does not count.
    if (!within(mountPoint, home)) return false;
    // Inside the home, but not inside a hidden folder.
    return mountPoint.find("/.", home.size()) == std::string::npos;
}

bool MountTable::loopDevicesAreDisks() {
    const char* value = std::getenv("STOVARI_LOOP_DEVICES_ARE_DISKS");
    return value && std::string_view(value) == "1";
}

bool MountTable::offersDevice(const Volume& volume) {
    static const std::set<std::string> opticalKinds = {"cd9660", "iso9660", "udf", "cdda",
                                                       "cddafs"};
    static const std::string driveMount = "/Stovari/sDrive";
    const std::string& point = volume.mountPoint;
    // Compares the end of the path from a slash on: "/home/u/Stovari/sDrive" matches,
    // "/home/u/MyStovari/sDrive" does not.
    bool drive =
        point.size() >= driveMount.size() &&
        point.compare(point.size() - driveMount.size(), driveMount.size(), driveMount) == 0;
    // scan() sets optical from the device number alone, so a disc's file system on some other
    // device is caught by its type.
    return volume.browsable && !point.empty() && !volume.diskImage && !volume.optical &&
           opticalKinds.count(volume.fileSystemType) == 0 && !drive;
}

// With the option "subvol=/@home", the root "/@home" matches, while a bind mount with the root
// "/@home/u" does not, because the added commas make the whole option count.
bool MountTable::isSubvolume(const std::string& type, const std::string& root,
                             const std::string& superOptions) {
    // btrfs names the subvolume it mounts among its options; a bind mount of a folder inside
    // one has a root of its own.
    return type == "btrfs" &&
           ("," + superOptions + ",").find(",subvol=" + root + ",") != std::string::npos;
}

std::vector<Volume> MountTable::scan(const Locations& locations, const std::string& home) {
    std::vector<Volume> volumes;
    std::ifstream in(locations.mountInfo);
    std::set<std::tuple<unsigned, unsigned, std::string>> seen;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options;
        if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
        std::string optional;
        // Skips the optional fields, such as "shared:1", of which there may be none. A line that
        // ends without "-" is dropped below.
        while (fields >> optional && optional != "-") {
        }
        std::string type, source, superOptions;
        if (optional != "-" || !(fields >> type >> source)) continue;
        fields >> superOptions;

        Volume volume;
        try {
            volume.mountId = std::stoll(id);
            auto colon = device.find(':');
            if (colon == std::string::npos) continue;
            volume.major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
            volume.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
        } catch (const std::exception&) {
            continue;
        }
        // root is compared still escaped, as superOptions is. This stands before the insertion
        // below so that a bind mount does not take the place of the real one.
        if (pseudoFileSystems().count(type) ||
            !(root == "/" || isSubvolume(type, root, superOptions)))
            continue;
        // The root is part of the key because btrfs subvolumes share a device number: 0:30 with
        // "/@" and 0:30 with "/@home" are both listed, a second mount of either is not.
        if (!seen.insert({volume.major, volume.minor, root}).second) continue;

        volume.mountPoint = unescape(mountPoint);
        volume.fileSystemType = type;
        volume.source = unescape(source);
        // The added commas find "ro" as a whole option at either end too: "ro,noatime" becomes
        // ",ro,noatime,".
        volume.readOnly = ("," + options + ",").find(",ro,") != std::string::npos;
        volume.diskImage = volume.major == kLoopMajor && !loopDevicesAreDisks();
        volume.optical = volume.major == kCdromMajor;
        volume.browsable = isBrowsable(volume.mountPoint, home);

        // Major 0 marks mounts without a block device number of their own, such as network file
        // systems, tmpfs and btrfs. Sysfs has no entry for them, so internal and name keep their
        // defaults.
        if (volume.major != 0) {
            std::error_code error;
            const std::string number =
                std::to_string(volume.major) + ":" + std::to_string(volume.minor);
            // Resolves a link such as 8:1 to the device's real folder, whose path shows the bus it
            // sits on and whose last part is the kernel's name, such as sda1.
            auto sysfs = fs::canonical(fs::path(locations.blockDevices) / number, error);
            if (!error) {
                volume.internal = !isExternalDevice(sysfs, 0);
                const std::string kernelName = sysfs.filename().string();
                // A label link points to a path such as "../../sda1", so comparing the last part
                // is enough. Without the folder, or without a match, the volume stays unnamed
                // here.
                for (const auto& link : fs::directory_iterator(locations.labels, error)) {
                    std::error_code linkError;
                    auto target = fs::read_symlink(link.path(), linkError);
                    if (!linkError && target.filename().string() == kernelName) {
                        volume.name = unescapeLabel(link.path().filename().string());
                        break;
                    }
                }
            }
        }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace platform
