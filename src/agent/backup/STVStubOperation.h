#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/backup/STVOperation.h"
#include "platform/Scheduler.h"

// A "Backup" that uploads nothing: a tick every 0.5 s raises its progress by a tenth, and the
// tenth tick finishes it successfully. It exercises the queue and the progress display without
// the service.
class STVStubOperation : public STVOperation {
  public:
    explicit STVStubOperation(
        std::shared_ptr<platform::Scheduler> scheduler = platform::Scheduler::main());
    ~STVStubOperation() override;

  protected:
    void operationMain() override;
    void cancelOperation() override;

  private:
    void firedTimer();

    std::shared_ptr<platform::Scheduler> scheduler_;
    std::mutex mutex_;
    std::shared_ptr<platform::Scheduler::Task> timer_;
    std::uint64_t counter_ = 0;
};
