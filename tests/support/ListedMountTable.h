#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MountTable.h"
#include "platform/RunLoop.h"
#include "platform/Volume.h"

namespace testsupport {

// A mount table whose volumes the test lists; change() tells the watchers at once.
class ListedMountTable : public platform::MountTable {
  public:
    std::vector<platform::Volume> volumes() override { return listed; }
    std::unique_ptr<Watch> watch(platform::RunLoop&, std::function<void()> changed) override {
        changed_ = std::move(changed);
        return std::make_unique<Watch>();
    }
    void change(std::vector<platform::Volume> now) {
        listed = std::move(now);
        if (changed_) changed_();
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
    std::function<void()> changed_;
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
