#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/MountTable.h"
#include "platform/Volume.h"

namespace platform {

class RunLoop;

// Follows a mount table and tells its delegate, on the loop's thread, when a volume appears,
// goes away or is moved to another mount point. Soon after it is made (once the loop runs)
// every volume mounted at that time is reported as appearing. Other changes of a volume
// (label, read-only state) are not reported. Make, use and destroy it on the loop's thread.
class VolumeWatcher {
  public:
    class Delegate {
      public:
        virtual ~Delegate() = default;
        virtual void volumeAppeared(const Volume& volume) = 0;
        virtual void volumeDisappeared(const Volume& volume) = 0;
        // The same mount (equal mountId) at another mount point; `volume` is the new state.
        virtual void volumePathChanged(const Volume& volume) = 0;
    };

    VolumeWatcher(RunLoop& loop, std::shared_ptr<MountTable> table, Delegate* delegate);
    ~VolumeWatcher();
    VolumeWatcher(const VolumeWatcher&) = delete;
    VolumeWatcher& operator=(const VolumeWatcher&) = delete;

    // Not owned; nullptr stops the reports.
    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    // Reads the table now and reports what changed since the last reading.
    void refresh();
    // The volumes as last read.
    std::vector<Volume> volumes() const;

  private:
    std::shared_ptr<MountTable> table_;
    Delegate* delegate_;
    std::map<std::int64_t, Volume> known_;
    std::vector<std::int64_t> order_;
    std::unique_ptr<MountTable::Watch> watch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
