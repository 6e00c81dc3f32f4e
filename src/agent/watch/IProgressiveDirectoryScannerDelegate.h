#pragma once

#include <memory>
#include <vector>

class STVDrivenFile;
class STVProgressiveDirectoryScanner;

// What the progressive scanner reports, on the file-watcher thread, at most 5000 files a call.
class IProgressiveDirectoryScannerDelegate {
  public:
    using Scanner = STVProgressiveDirectoryScanner;
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    virtual ~IProgressiveDirectoryScannerDelegate() = default;
    // The folder's listing has been reported whole.
    virtual void didScanContentsOfFolder(Scanner* scanner, const File& folder) = 0;
    virtual void didDetectAdditionOfMultipleFiles(Scanner* scanner, const Files& files) = 0;
    // Files that differ from their rows or need checking.
    virtual void didDetectModificationOfMultipleFiles(Scanner* scanner, const Files& files) = 0;
    virtual void didDetectDeletionOfMultipleFiles(Scanner* scanner, const Files& files) = 0;
};
