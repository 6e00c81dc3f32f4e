#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Volume.h"

namespace platform {

class RunLoop;

// The file systems mounted now. The system's table is read from /proc/self/mountinfo, with
// labels from /dev/disk/by-label and the kind of disk from /sys/dev/block; it is watched for
// changes by polling the mountinfo file for its priority event. A subclass may stand in for
// it (current() / setCurrent()), so that the volume code can be run on folders a test makes.
//
// Only file systems that hold files are listed: kernel interfaces (proc, sysfs, cgroup, ...)
// are not. Each file system is listed once, at its first mount whose root is the file
// system's own root; bind mounts of folders and further mounts of the same file system are
// left out. A btrfs subvolume mounted on its own (as / and /home are where a system is
// installed on btrfs) is a file system of its own here: listed once, at its first mount.
class MountTable {
  public:
    // Where the system's table is read; tests point these at files of their own.
    struct Locations {
        std::string mountInfo = "/proc/self/mountinfo";
        std::string blockDevices = "/sys/dev/block";
        std::string labels = "/dev/disk/by-label";
    };

    // Keeps watching while held.
    class Watch {
      public:
        virtual ~Watch() = default;
    };

    virtual ~MountTable() = default;

    virtual std::vector<Volume> volumes();
    // `changed` runs on `loop`'s thread whenever the table may have changed.
    virtual std::unique_ptr<Watch> watch(RunLoop& loop, std::function<void()> changed);

    // The table the volume code uses: the system's unless another was set.
    static std::shared_ptr<MountTable> current();
    // nullptr brings back the system's table.
    static void setCurrent(std::shared_ptr<MountTable> table);

    // The volumes of a mountinfo text; `home` decides which are browsable.
    static std::vector<Volume> scan(const Locations& locations, const std::string& home);

    // Undoes the octal escapes of mountinfo ("\040" for a space).
    static std::string unescape(const std::string& field);
    // Undoes udev's "\x20" escapes of a label link's name.
    static std::string unescapeLabel(const std::string& name);
    static bool isBrowsable(const std::string& mountPoint, const std::string& home);
    // Whether a loop device is a disk like any other rather than a disk image: only where the
    // environment holds STOVARI_LOOP_DEVICES_ARE_DISKS=1, which tests set for the disks they make.
    static bool loopDevicesAreDisks();
    // Whether a mount whose root (in mountinfo's spelling) is not "/" mounts a btrfs subvolume.
    static bool isSubvolume(const std::string& type, const std::string& root,
                            const std::string& superOptions);

    // Whether a volume may be one of the user's devices: browsed by a person (for the home the
    // volume was scanned with), and neither a disk image, nor optical media, nor the virtual
    // drive's own mount. The agent's device list and the root daemon's folder requests both
    // go by this.
    static bool offersDevice(const Volume& volume);
};

}  // namespace platform
