#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class RunLoop;
namespace ipc {
class BusConnection;
}

// The desktop's volume monitor (GIO's, served by gvfs) says on the session bus that it is about
// to unmount a volume (the signal "MountPreUnmount" of org.gtk.Private.RemoteVolumeMonitor)
// before it asks for the unmount, and tries again for a short while when the volume is busy.
// This hears those notices and hands the volume's mount point to a handler on a run loop, so
// that a program can let go of the volume in time. Only local volumes (file: roots) are told.
class DesktopUnmountNotices {
  public:
    static constexpr const char* kInterface = "org.gtk.Private.RemoteVolumeMonitor";
    static constexpr const char* kSignal = "MountPreUnmount";

    using Handler = std::function<void(const std::string& mountPoint)>;

    // Listens on the bus at `busAddress` (empty: the session bus); nothing when no bus answers.
    static std::unique_ptr<DesktopUnmountNotices> start(RunLoop& loop, Handler handler,
                                                        const std::string& busAddress = {});
    ~DesktopUnmountNotices();
    DesktopUnmountNotices(const DesktopUnmountNotices&) = delete;
    DesktopUnmountNotices& operator=(const DesktopUnmountNotices&) = delete;

    // The path of a "file://" URI, its escapes undone; nothing for any other URI.
    static std::optional<std::string> pathOfFileURI(const std::string& uri);

    struct Listening;

  private:
    DesktopUnmountNotices() = default;

    std::shared_ptr<Listening> listening_;
    std::shared_ptr<ipc::BusConnection> bus_;
};

}  // namespace platform
