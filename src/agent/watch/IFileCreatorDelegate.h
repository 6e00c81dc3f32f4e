#pragma once

#include <memory>
#include <vector>

class STVDrivenFile;

// Told of files that entered or left the file table, to keep running totals.
class IFileCreatorDelegate {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    virtual ~IFileCreatorDelegate() = default;
    virtual void fileCreated(const File& file) = 0;
    virtual void filesCreated(const Files& files) = 0;
    virtual void fileDeleted(const File& file) = 0;
};
