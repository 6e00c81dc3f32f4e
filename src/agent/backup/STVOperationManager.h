#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/backup/IOperationManager.h"
#include "agent/backup/STVOperationDelegate.h"
#include "agent/backup/STVOperationQueue.h"
#include "agent/workers/STVBaseWorker.h"
#include "platform/Scheduler.h"
#include "platform/Value.h"

class STVOperationManagerDBAccessor;

// Runs one device's operations strictly one at a time, tells the dispatcher when one finished,
// and publishes the device's activity (kCurrentProcessingFileChangedNotification, on the
// scheduler's thread): active at once when an operation starts, idle only after a hold-off of
// activityStopDelay + 1 s in which nothing started, so back-to-back operations read as one
// activity. It owns the device's resume-state accessor.
//
// Threads: addOperation and cancelFileOperationsWithFileId from the dispatcher's thread; starts
// arrive on the queue's thread, finishes and progress on the work's call-back thread. The
// destructor cancels every operation and waits for them.
class STVOperationManager : public STVBaseWorker,
                            public IOperationManager,
                            public STVOperationDelegate {
  public:
    explicit STVOperationManager(
        std::shared_ptr<platform::Scheduler> scheduler = platform::Scheduler::main());
    ~STVOperationManager() override;

    void addOperation(std::shared_ptr<STVOperation> operation) override;
    void cancelFileOperationsWithFileId(const std::string& fileId) override;
    void cancelAllOperations();
    // Cancels the operations that wait in the queue and have not started; each ends without a
    // report when its turn comes.
    void cancelWaitingOperations();

    int percentUploaded() const;
    std::uint64_t bytesLoaded() const;
    bool active() const;
    // Nothing while the service's servers are unreachable.
    std::optional<std::string> currentOperationFullLocalFilePath() const;
    std::optional<std::string> currentOperationName() const;
    double currentOperationProgress() const { return currentOperationProgress_.load(); }
    std::uint32_t countOfOperationsInQueue() const;

    std::string deviceUDID() const;
    void setDeviceUDID(std::string deviceUDID);
    // Held weakly: a report under way keeps the delegate alive until it has returned, so its
    // owner may let it go on any thread at any time. Wiring: set before the first operation is
    // added and fixed from then on.
    std::shared_ptr<IOperationManagerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<IOperationManagerDelegate> delegate);
    std::chrono::duration<double> activityStopDelay() const;
    void setActivityStopDelay(std::chrono::duration<double> delay);
    const std::shared_ptr<STVOperationManagerDBAccessor>& dbAccessor() const { return dbAccessor_; }

    void operationDidStart(STVOperation& operation) override;
    void operationDidFinish(STVOperation& operation, const std::optional<STVError>& error) override;
    void operationProgressChanged(STVOperation& operation) override;

  private:
    bool isQueued(const STVOperation& operation) const;
    enum class Publication { kNone, kNow, kAfterDelay };
    // Holds the state to publish and how; one call on the scheduler publishes the latest, however
    // many starts and finishes came before it ran.
    void setPendingUpdate(platform::Value update, Publication publication);
    void publishPendingUpdate();
    void upateActiveFromDictionaryAndNotifyListners();
    void upateActiveFromDictionaryAndNotifyListnersAfterDelay();

    const std::shared_ptr<platform::Scheduler> scheduler_;
    std::weak_ptr<IOperationManagerDelegate> delegate_;
    std::atomic<double> currentOperationProgress_{0};
    const std::shared_ptr<STVOperationManagerDBAccessor> dbAccessor_;
    // Lives as long as the manager; call-backs on the scheduler check it before touching it.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    mutable std::mutex activeSynchronization_;  // the fields below
    std::string deviceUDID_;
    std::optional<std::string> currentOperationName_;
    bool active_ = false;
    std::optional<std::string> currentOperationFullLocalFilePath_;
    std::optional<platform::Value> updateDictionary_;
    Publication pendingPublication_ = Publication::kNone;
    std::chrono::duration<double> activityStopDelay_{0};
    std::shared_ptr<platform::Scheduler::Task> delayedPublication_;

    // Last: destroyed first, while the fields above still exist for the operations' reports.
    STVOperationQueue operationQueue_;
};
