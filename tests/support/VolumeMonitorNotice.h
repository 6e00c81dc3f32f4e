#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// How the desktop's volume monitor describes a mount: today's monitors, or the older ones
// without the symbolic icon and the detection time.
enum class MountDescription { Current, Older };

// The volume monitor's notice that it is about to unmount the mount whose root is `rootURI`,
// sent with GLib's own bus tool on the session bus (or on the bus at `busAddress`). True once
// the tool has sent it.
inline bool announcePreUnmount(const std::string& rootURI,
                               MountDescription description = MountDescription::Current,
                               const std::string& busAddress = "") {
    const std::string mount =
        description == MountDescription::Older
            ? "('0x51', 'Stick', '. GThemedIcon drive-removable-media', '', '" + rootURI +
                  "', true, '0x52', @as [])"
            : "('0x51', 'Stick', '. GThemedIcon drive-removable-media', '', '', '" + rootURI +
                  "', true, '0x52', @as [], 'gvfs.time_detected_usec.1', @a{sv} {})";
    std::vector<std::string> arguments{"gdbus",
                                       "emit",
                                       "--session",
                                       "--object-path",
                                       "/org/gtk/Private/RemoteVolumeMonitor",
                                       "--signal",
                                       "org.gtk.Private.RemoteVolumeMonitor.MountPreUnmount",
                                       "'org.gtk.vfs.UDisks2VolumeMonitor'",
                                       "'0x51'",
                                       mount};
    pid_t child = fork();
    if (child == 0) {
        // Given as an address, the tool would send before it has a name on the bus, which the
        // bus does not pass on; the session bus's variable makes it take one first.
        if (!busAddress.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The file URI the volume monitor gives for a local mount point (spaces escaped).
inline std::string mountRootURI(const std::string& mountPoint) {
    std::string uri = "file://";
    for (char c : mountPoint) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return uri;
}

}  // namespace testsupport
