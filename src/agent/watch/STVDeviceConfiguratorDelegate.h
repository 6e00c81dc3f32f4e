#pragma once

#include <memory>
#include <vector>

class STVDrivenFile;

// What the device configurator tells the file watcher: the rows of folders that left the
// backup set (to be removed or marked deleted with everything below them), and that the
// selected folders changed.
class STVDeviceConfiguratorDelegate {
  public:
    using Files = std::vector<std::shared_ptr<STVDrivenFile>>;

    virtual ~STVDeviceConfiguratorDelegate() = default;
    virtual void watchedDirectoriesWasDeleted(const Files& files) = 0;
    virtual void folderTreeWasUpdated() = 0;
};
