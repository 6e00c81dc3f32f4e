#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MountTable.h"
#include "platform/RunLoop.h"
#include "platform/Volume.h"

namespace testsupport {

// A mount table whose volumes the test lists; change() tells every watcher: at once where it
// watches on the caller's loop, else by a perform on its loop, as the system's table does.
class ListedMountTable : public platform::MountTable {
  public:
    std::vector<platform::Volume> volumes() override { return listed; }
    std::unique_ptr<Watch> watch(platform::RunLoop& loop, std::function<void()> changed) override {
        auto watcher =
            std::make_shared<Watcher>(Watcher{loop.shared_from_this(), std::move(changed)});
        std::lock_guard lock(watchers_->mutex);
        watchers_->all.push_back(watcher);
        return std::make_unique<Registered>(watchers_, watcher);
    }
    void change(std::vector<platform::Volume> now) {
        listed = std::move(now);
        std::vector<std::shared_ptr<Watcher>> told;
        {
            std::lock_guard lock(watchers_->mutex);
            told = watchers_->all;
        }
        for (const auto& watcher : told) {
            auto loop = watcher->loop.lock();
            if (!loop) continue;
            if (loop->isCurrent())
                watcher->changed();
            else
                loop->perform(watcher->changed, platform::RunLoop::kDefaultMode);
        }
    }

    // A volume at `mountPoint`, browsable unless told otherwise.
    static platform::Volume volume(std::int64_t id, const std::string& mountPoint,
                                   const std::string& type = "ext4") {
        platform::Volume v;
        v.mountId = id;
        v.mountPoint = mountPoint;
        v.fileSystemType = type;
        v.browsable = true;
        return v;
    }

    std::vector<platform::Volume> listed;

  private:
    struct Watcher {
        std::weak_ptr<platform::RunLoop> loop;
        std::function<void()> changed;
    };
    struct Watchers {
        std::mutex mutex;
        std::vector<std::shared_ptr<Watcher>> all;
    };
    // Told no more once let go of, whether the table is still there or not.
    class Registered : public Watch {
      public:
        Registered(std::shared_ptr<Watchers> watchers, std::shared_ptr<Watcher> watcher)
            : watchers_(std::move(watchers)), watcher_(std::move(watcher)) {}
        ~Registered() override {
            std::lock_guard lock(watchers_->mutex);
            std::erase(watchers_->all, watcher_);
        }

      private:
        std::shared_ptr<Watchers> watchers_;
        std::shared_ptr<Watcher> watcher_;
    };
    std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
};

// Makes the volume code see `table` for the object's life.
class ScopedMountTable {
  public:
    explicit ScopedMountTable(std::shared_ptr<platform::MountTable> table) {
        platform::MountTable::setCurrent(std::move(table));
    }
    ~ScopedMountTable() { platform::MountTable::setCurrent(nullptr); }
    ScopedMountTable(const ScopedMountTable&) = delete;
    ScopedMountTable& operator=(const ScopedMountTable&) = delete;
};

}  // namespace testsupport
