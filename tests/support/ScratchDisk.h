#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// A real file system on a disk made for the test: a zram block device (a disk in memory, made
// through /sys/class/zram-control), formatted as ext4, xfs, btrfs or exfat, mounted at a folder
// as a desktop mounts a stick (exfat through FUSE, as mount.exfat-fuse does), and removed with
// the object: unmounted (lazily if busy) and the device taken away, whatever the test did.
//
// Usage:
//   testsupport::ScratchDisk disk(testsupport::ScratchDisk::FileSystem::btrfs, folder);
//   if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
//   ASSERT_TRUE(disk.mount()) << disk.why();
//
// missing() names what this machine lacks (root, zram, the kernel's file system, FUSE, the
// formatting program); a disk that cannot be made or mounted when nothing is missing is a
// failure, and why() says what the programs said. Loop devices are not used on purpose: the
// agent refuses disk images, and a zram disk is a disk.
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
        if (geteuid() != 0) return "making a zram disk needs root";
        if (access("/sys/class/zram-control/hot_add", R_OK) != 0) {
            run({"modprobe", "zram"});
            if (access("/sys/class/zram-control/hot_add", R_OK) != 0)
                return "the kernel has no zram (no /sys/class/zram-control, modprobe zram failed)";
        }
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
        if (number_ < 0 && !make()) return false;
        std::filesystem::create_directories(mountPoint_);
        // A FUSE program from the last mount may still hold the device for a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (fileSystem_ == FileSystem::exfat) {
                std::string said;
                std::vector<std::string> command{"mount.exfat-fuse", device(), mountPoint_};
                if (!options_.empty()) command.insert(command.end(), {"-o", options_});
                if (run(command, &said) == 0 && isMountedAt(mountPoint_)) {
                    mounted_ = true;
                    return true;
                }
                why_ = "mount.exfat-fuse " + device() + ": " + said;
            } else {
                if (::mount(device().c_str(), mountPoint_.c_str(), name().c_str(), 0,
                            options_.empty() ? nullptr : options_.c_str()) == 0) {
                    mounted_ = true;
                    return true;
                }
                why_ = "mount " + device() + " (" + name() + "): " + std::strerror(errno);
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

    const std::string& path() const { return mountPoint_; }
    // The block device, such as /dev/zram3.
    std::string device() const { return "/dev/zram" + std::to_string(number_); }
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
        if (number_ < 0) return true;
        // A FUSE program or a lazily unmounted file system lets go of the device a moment later.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool removed = false;
        while (
            !(removed = writeTo("/sys/class/zram-control/hot_remove", std::to_string(number_))) &&
            std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!removed) why_ = "zram: " + device() + " could not be removed";
        number_ = -1;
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

    bool make() {
        std::ifstream added("/sys/class/zram-control/hot_add");
        if (!(added >> number_)) {
            number_ = -1;
            why_ = "zram: hot_add gave no device";
            return false;
        }
        const std::string block = "/sys/block/zram" + std::to_string(number_);
        if (!writeTo(block + "/disksize", std::to_string(megabytes_) + "M")) {
            why_ = "zram: cannot set the size of " + device();
            return false;
        }
        std::vector<std::string> format{formatter()};
        if (fileSystem_ == FileSystem::ext4) format.push_back("-F");
        if (fileSystem_ == FileSystem::xfs || fileSystem_ == FileSystem::btrfs)
            format.push_back("-f");
        format.insert(format.end(), {"-L", "Scratch", device()});
        std::string said;
        if (run(format, &said) != 0) {
            why_ = formatter() + " " + device() + ": " + said;
            return false;
        }
        return true;
    }
    FileSystem fileSystem_;
    std::string mountPoint_;
    int megabytes_;
    int number_ = -1;  // zram<number_>, once made
    bool mounted_ = false;
    std::string why_;
    std::string options_;
};

}  // namespace testsupport
