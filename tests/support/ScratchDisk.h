#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgramRun.h"

namespace testsupport {

// A real file system on a disk made for the test, formatted as ext4, xfs, btrfs or exfat,
// mounted at a folder as a desktop mounts a stick (exfat through FUSE, as mount.exfat-fuse does),
// and removed with the object: unmounted (lazily if busy) and the disk taken away, whatever the
// test did.
//
// The disk is a zram block device (a disk in memory, made through /sys/class/zram-control) where
// the kernel makes one, and a loop device on a sparse file in a folder of its own elsewhere: some
// kernels lock the zram control file away even from root. Which one is found out by trying, once
// a program. STOVARI_SCRATCH_DISKS=loop forces the loop devices where zram works, so that the
// suite can be run both ways on one machine. The system takes a loop device for a disk image
// and refuses it, unless its environment holds STOVARI_LOOP_DEVICES_ARE_DISKS=1: every program
// that includes this fixture sets it from its start, so the agents its tests start inherit it.
//
// Usage:
//   testsupport::ScratchDisk disk(testsupport::ScratchDisk::FileSystem::btrfs, folder);
//   if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
//   ASSERT_TRUE(disk.mount()) << disk.why();
//
// missing() names what this machine lacks (root, a way to make a disk, the kernel's file system,
// FUSE, the formatting program); a disk that cannot be made or mounted when nothing is missing
// is a failure, and why() says what the programs said.
class ScratchDisk {
  public:
    enum class FileSystem { ext4, xfs, btrfs, exfat };

    // A disk of `megabytes` (xfs wants 300 at least; zram only holds what is written).
    ScratchDisk(FileSystem fileSystem, std::string mountPoint, int megabytes = 512)
        : fileSystem_(fileSystem), mountPoint_(std::move(mountPoint)), megabytes_(megabytes) {}
    ~ScratchDisk() { remove(); }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    static std::string nameOf(FileSystem fileSystem) {
        switch (fileSystem) {
            case FileSystem::ext4:
                return "ext4";
            case FileSystem::xfs:
                return "xfs";
            case FileSystem::btrfs:
                return "btrfs";
            case FileSystem::exfat:
                return "exfat";
        }
        return "";
    }
    std::string name() const { return nameOf(fileSystem_); }
    FileSystem fileSystem() const { return fileSystem_; }
    // The file system of that name, or nothing.
    static std::optional<FileSystem> named(const std::string& name) {
        for (auto fileSystem :
             {FileSystem::ext4, FileSystem::xfs, FileSystem::btrfs, FileSystem::exfat})
            if (nameOf(fileSystem) == name) return fileSystem;
        return std::nullopt;
    }
    // Mount options ("umask=022" as a desktop gives a stick); none by default.
    void setOptions(std::string options) { options_ = std::move(options); }

    // What this machine lacks to make the disk, or nothing.
    std::optional<std::string> missing() const {
        if (geteuid() != 0) return "making a disk needs root";
        if (!canMakeZramDisks() && !canMakeLoopDevices())
            return "neither a zram disk (no readable /sys/class/zram-control/hot_add, modprobe "
                   "zram failed) nor a loop device (no /dev/loop-control or losetup) can be "
                   "made here";
        if (!onPath(formatter()))
            return formatter() + " is not installed (package " + package() + ")";
        if (fileSystem_ == FileSystem::exfat) {
            if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
            if (!onPath("mount.exfat-fuse"))
                return "mount.exfat-fuse is not installed (package exfat-fuse)";
            return std::nullopt;
        }
        if (!kernelKnows(name())) {
            run({"modprobe", name()});
            if (!kernelKnows(name()))
                return "the kernel has no " + name() + " file system (modprobe " + name() +
                       " failed)";
        }
        return std::nullopt;
    }

    // Mounts the disk at the mount point, making and formatting it the first time. False
    // (with why()) when that failed.
    bool mount() {
        if (mounted_) return true;
        if (device_.empty() && !make()) return false;
        std::filesystem::create_directories(mountPoint_);
        // A FUSE program from the last mount may still hold the device for a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (fileSystem_ == FileSystem::exfat) {
                std::string said;
                std::vector<std::string> command{"mount.exfat-fuse", device_, mountPoint_};
                if (!options_.empty()) command.insert(command.end(), {"-o", options_});
                if (run(command, &said) == 0 && isMountedAt(mountPoint_)) {
                    mounted_ = true;
                    return true;
                }
                why_ = "mount.exfat-fuse " + device_ + ": " + said;
            } else {
                if (::mount(device_.c_str(), mountPoint_.c_str(), name().c_str(), 0,
                            options_.empty() ? nullptr : options_.c_str()) == 0) {
                    mounted_ = true;
                    return true;
                }
                why_ = "mount " + device_ + " (" + name() + "): " + std::strerror(errno);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // Unmounted as an eject does; the disk stays for mountAgain(). False while the file system
    // is busy (unless `flags` has MNT_DETACH).
    bool unmount(int flags = 0) {
        if (!mounted_) return true;
        if (umount2(mountPoint_.c_str(), flags) != 0) {
            why_ = "umount " + mountPoint_ + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = false;
        return true;
    }
    // The same disk at the same place again.
    bool mountAgain() { return mount(); }
    // Makes and formats the disk without mounting it, as a blank stick that a copy is written
    // onto: a mount would show it to every agent running, and one that looks at it can keep
    // the unmount after busy for a moment.
    bool makeUnmounted() { return !device_.empty() || make(); }

    const std::string& path() const { return mountPoint_; }
    // The block device, such as /dev/zram3 or /dev/loop5; empty until the disk is made.
    const std::string& device() const { return device_; }
    // Whether the disk is a loop device (once made).
    bool onLoopDevice() const { return !image_.empty(); }
    bool isMounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Runs a program; its exit status (127 when it could not be started), and what it wrote
    // to its output and error in `said`.
    static int run(const std::vector<std::string>& arguments, std::string* said = nullptr) {
        auto ran = runProgram(arguments, ErrorOutput::intoOutput);
        if (said) *said = std::move(ran.output);
        return ran.status;
    }

    static bool isMountedAt(const std::string& folder) {
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (unescaped(point) == folder) return true;
        }
        return false;
    }

    // Unmounts the disk (lazily if busy) and takes the device away; true when the kernel took it.
    // The destructor does this for a disk still there. The device's number may be handed to
    // another disk at once, so whether it went is told here, not by looking for it afterwards.
    bool remove() {
        if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0)
            umount2(mountPoint_.c_str(), MNT_DETACH);
        mounted_ = false;
        if (device_.empty()) return true;
        // A FUSE program or a lazily unmounted file system lets go of the device a moment later.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool removed = false;
        while (!(removed = takeAway()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!removed) why_ = device_ + " could not be removed";
        if (!image_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(image_).parent_path(), ignored);
            image_.clear();
        }
        device_.clear();
        return removed;
    }

  private:
    std::string formatter() const { return "mkfs." + name(); }
    std::string package() const {
        switch (fileSystem_) {
            case FileSystem::ext4:
                return "e2fsprogs";
            case FileSystem::xfs:
                return "xfsprogs";
            case FileSystem::btrfs:
                return "btrfs-progs";
            case FileSystem::exfat:
                return "exfatprogs";
        }
        return "";
    }
    static bool onPath(const std::string& program) {
        return run({"sh", "-c", "command -v " + program}) == 0;
    }
    static bool kernelKnows(const std::string& type) {
        std::ifstream known("/proc/filesystems");
        for (std::string line; std::getline(known, line);)
            if (line.substr(line.find_last_of(" \t") + 1) == type) return true;
        return false;
    }
    // mountinfo writes spaces and the like as octal escapes.
    static std::string unescaped(const std::string& text) {
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 3 < text.size()) {
                plain += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                plain += text[i];
            }
        }
        return plain;
    }
    static bool writeTo(const std::string& file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }

    static bool loopDevicesForced() {
        const char* chosen = std::getenv("STOVARI_SCRATCH_DISKS");
        return chosen && std::string(chosen) == "loop";
    }
    // Set once a zram disk could not be made: the disks after it are loop devices.
    static std::atomic<bool>& zramRefused() {
        static std::atomic<bool> refused{false};
        return refused;
    }
    static bool canMakeZramDisks() {
        if (loopDevicesForced() || zramRefused()) return false;
        const char* control = "/sys/class/zram-control/hot_add";
        if (!std::filesystem::exists(control)) run({"modprobe", "zram"});
        // Opening reads nothing (a read makes a device): it only shows whether the kernel lets
        // root read the file at all.
        const int fd = open(control, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    static bool canMakeLoopDevices() {
        return access("/dev/loop-control", R_OK | W_OK) == 0 && onPath("losetup");
    }

    bool make() {
        if (!canMakeZramDisks() || !makeZramDisk()) {
            // Whatever stopped the zram disk stops every later one: it is not tried again.
            if (!loopDevicesForced()) zramRefused() = true;
            if (!makeLoopDevice()) return false;
        }
        std::vector<std::string> format{formatter()};
        if (fileSystem_ == FileSystem::ext4) format.push_back("-F");
        if (fileSystem_ == FileSystem::xfs || fileSystem_ == FileSystem::btrfs)
            format.push_back("-f");
        format.insert(format.end(), {"-L", "Scratch", device_});
        std::string said;
        if (run(format, &said) != 0) {
            why_ = formatter() + " " + device_ + ": " + said;
            return false;
        }
        return true;
    }
    bool makeZramDisk() {
        int number = -1;
        {
            std::ifstream added("/sys/class/zram-control/hot_add");
            if (!(added >> number)) {
                why_ = "zram: hot_add gave no device";
                return false;
            }
        }
        device_ = "/dev/zram" + std::to_string(number);
        const std::string block = "/sys/block/zram" + std::to_string(number);
        if (!writeTo(block + "/disksize", std::to_string(megabytes_) + "M")) {
            why_ = "zram: cannot set the size of " + device_;
            takeAway();
            device_.clear();
            return false;
        }
        return true;
    }
    // A sparse file of the disk's size in a folder of its own, attached to a free loop device.
    bool makeLoopDevice() {
        const char* temporary = std::getenv("TMPDIR");
        std::string folder = std::string(temporary && *temporary ? temporary : "/tmp") +
                             "/stovari-scratch-disk.XXXXXX";
        if (!mkdtemp(folder.data())) {
            why_ =
                "loop: cannot make a folder for the disk's file: " + std::string(strerror(errno));
            return false;
        }
        image_ = folder + "/disk.img";
        const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool sized = fd >= 0 && ftruncate(fd, off_t{megabytes_} << 20) == 0;
        if (fd >= 0) close(fd);
        if (!sized) {
            why_ = "loop: cannot make " + image_ + ": " + strerror(errno);
            return false;
        }
        // Another program may take the free device first: losetup then fails, and a later try
        // finds the next one.
        std::string said;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (run({"losetup", "--find", "--show", image_}, &said) == 0) {
                device_ = said.substr(0, said.find('\n'));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why_ = "losetup --find --show " + image_ + ": " + said;
        return false;
    }
    // One try at taking the device away; true once it is gone.
    bool takeAway() {
        if (image_.empty()) {
            const std::string number = device_.substr(std::string("/dev/zram").size());
            return writeTo("/sys/class/zram-control/hot_remove", number);
        }
        // A device still open is only marked to go (autoclear) once its last user lets go of
        // it; it has gone when it no longer holds this disk's file, and its number may be
        // another disk's at once. So it is detached only while it holds the file and is not
        // marked yet: a detach after that could take another test's disk.
        const std::string loop =
            "/sys/block/" + device_.substr(std::string("/dev/").size()) + "/loop/";
        const auto firstLine = [](const std::string& file) {
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);
            return line;
        };
        const auto holdsTheFile = [&] {
            return firstLine(loop + "backing_file").rfind(image_, 0) == 0;
        };
        if (holdsTheFile() && firstLine(loop + "autoclear") != "1")
            run({"losetup", "--detach", device_});
        return !holdsTheFile();
    }
    FileSystem fileSystem_;
    std::string mountPoint_;
    int megabytes_;
    std::string device_;  // once made
    std::string image_;   // the loop device's file, on a loop device
    bool mounted_ = false;
    std::string why_;
    std::string options_;
};

// A program that makes disks takes its loop devices for disks, and so do the agents it starts:
// set before any thread of it runs.
inline const bool loopDevicesAreDisksHere = setenv("STOVARI_LOOP_DEVICES_ARE_DISKS", "1", 1) == 0;

}  // namespace testsupport
