#pragma once

#include <string>

#include "platform/Scheduler.h"

// A folder whose test waits until `rescanDate` (on the scheduler's steady clock, so that a
// change of the wall clock neither hurries nor holds it).
class STVFolderThatDeferredForScanning {
  public:
    using Date = platform::Scheduler::Clock::time_point;

    const std::string& fsPath() const { return fsPath_; }
    void setFsPath(std::string fsPath) { fsPath_ = std::move(fsPath); }
    Date rescanDate() const { return rescanDate_; }
    void setRescanDate(Date rescanDate) { rescanDate_ = rescanDate; }

  private:
    std::string fsPath_;
    Date rescanDate_{};
};
