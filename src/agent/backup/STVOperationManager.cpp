/*
 * Runs operations through a queue and turns their starts and finishes into one published activity
 * state. As each queued operation's delegate it stores the newest update, and a scheduled call
 * publishes it: a start at once, a finish after a hold-off, so that the state does not flicker
 * between files. Its own delegate is told directly, on the thread of the operation's call.
 * activeSynchronization_ guards the published state, the pending update and the timer, and is
 * released before the delegate or the notification's observers are called.
 */
#include "agent/backup/STVOperationManager.h"

#include <algorithm>
#include <utility>

#include "agent/backup/OperationNotifications.h"
#include "agent/backup/STVOperation.h"
#include "agent/backup/STVOperationManagerDBAccessor.h"
#include "agent/client/STVReachability.h"
#include "platform/NotificationCenter.h"

STVOperationManager::STVOperationManager(std::shared_ptr<platform::Scheduler> scheduler)
    : scheduler_(std::move(scheduler)),
      dbAccessor_(std::make_shared<STVOperationManagerDBAccessor>()) {}

STVOperationManager::~STVOperationManager() {
    // The accessor is stopped and taken from the operations before they are cancelled. The wait
    // comes last because operations hold a plain pointer to this manager as their delegate and
    // call it while they finish.
    dbAccessor_->stop();
    for (const auto& operation : operationQueue_.operations()) operation->setDbAccessor(nullptr);
    cancelAllOperations();
    operationQueue_.waitUntilAllOperationsAreFinished();
}

void STVOperationManager::setDelegate(std::weak_ptr<IOperationManagerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void STVOperationManager::addOperation(std::shared_ptr<STVOperation> operation) {
    if (!operation) return;
    // Delegate and accessor are set before the queue gets the operation, since it may start from
    // then on and its start is reported through the delegate.
    operation->setDelegate(this);
    operation->setDbAccessor(dbAccessor_);
    operationQueue_.addOperation(std::move(operation));
}

void STVOperationManager::cancelFileOperationsWithFileId(const std::string& fileId) {
    for (const auto& operation : operationQueue_.operations()) {
        if (operation->fileId() == fileId) operation->cancel();
    }
}

void STVOperationManager::cancelAllOperations() {
    operationQueue_.cancelAllOperations();
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    platform::Scheduler::cancel(delayedPublication_);
}

void STVOperationManager::cancelWaitingOperations() {
    for (const auto& operation : operationQueue_.operations()) {
        // Spares the operation that is executing, unlike cancelAllOperations().
        if (!operation->isExecuting() && !operation->isFinished()) operation->cancel();
    }
}

int STVOperationManager::percentUploaded() const {
    auto operations = operationQueue_.operations();
    // Only the operation at the front is asked; -1 stands for an empty queue as well as for
    // progress not known.
    return operations.empty() ? -1 : operations.front()->percentUploaded();
}

std::uint64_t STVOperationManager::bytesLoaded() const {
    auto operations = operationQueue_.operations();
    return operations.empty() ? 0 : operations.front()->bytesLoaded();
}

bool STVOperationManager::active() const {
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    return active_;
}

std::optional<std::string> STVOperationManager::currentOperationFullLocalFilePath() const {
    // The stored path is only hidden while the servers are out of reach, not cleared, so it shows
    // again when they are back.
    if (!STVReachability::sharedInstance().isServersReachable()) return std::nullopt;
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    return currentOperationFullLocalFilePath_;
}

std::optional<std::string> STVOperationManager::currentOperationName() const {
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    return currentOperationName_;
}

std::uint32_t STVOperationManager::countOfOperationsInQueue() const {
    // An operation whose end the delegate is hearing of leaves the queue only after that: were
    // it counted, the journal watcher woken by that end would find the queue still full and
    // wait its next 2 to 6 s before fetching the next row.
    const auto operations = operationQueue_.operations();
    // With three operations queued, one of them finishing, the count is 2.
    return static_cast<std::uint32_t>(
        std::count_if(operations.begin(), operations.end(),
                      [](const auto& operation) { return !operation->isFinishing(); }));
}

std::string STVOperationManager::deviceUDID() const {
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    return deviceUDID_;
}

void STVOperationManager::setDeviceUDID(std::string deviceUDID) {
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    deviceUDID_ = std::move(deviceUDID);
}

std::chrono::duration<double> STVOperationManager::activityStopDelay() const {
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    return activityStopDelay_;
}

void STVOperationManager::setActivityStopDelay(std::chrono::duration<double> delay) {
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    activityStopDelay_ = delay;
}

bool STVOperationManager::isQueued(const STVOperation& operation) const {
    for (const auto& queued : operationQueue_.operations()) {
        // Compared by address: the call-backs below ignore an operation that the queue does not
        // hold.
        if (queued.get() == &operation) return true;
    }
    return false;
}

void STVOperationManager::operationDidStart(STVOperation& operation) {
    if (!isQueued(operation)) return;
    currentOperationProgress_.store(operation.operationProgress());
    platform::Value::Dictionary update;
    {
        std::lock_guard<std::mutex> guard(activeSynchronization_);
        currentOperationName_ = operation.operationName();
        update[kUserInfoUDIDKey] = deviceUDID_;
    }
    update[kUserInfoIsActive] = true;
    auto path = operation.fullLocalFilePath();
    // An operation without a path leaves the key out, and publishing such an update clears the
    // path shown before.
    if (!path.empty()) update[kUserInfoCurrentProcessingFileFullLocalPath] = path;
    setPendingUpdate(std::move(update), Publication::kNow);
    if (auto delegate = this->delegate())
        delegate->didChangedOperationInformationOfOperationManager(*this);
}

void STVOperationManager::operationDidFinish(STVOperation& operation,
                                             const std::optional<STVError>& error) {
    if (!isQueued(operation)) return;
    currentOperationProgress_.store(0);
    platform::Value::Dictionary update;
    {
        std::lock_guard<std::mutex> guard(activeSynchronization_);
        currentOperationName_.reset();
        update[kUserInfoUDIDKey] = deviceUDID_;
    }
    // The update carries no kUserInfoIsActive, which publishing reads as not active.
    setPendingUpdate(std::move(update), Publication::kAfterDelay);
    if (auto delegate = this->delegate()) {
        delegate->didChangedOperationInformationOfOperationManager(*this);
        // The delegate is called without the lock, so it may use this manager's getters. By now
        // the current name is gone and the operation no longer counts in
        // countOfOperationsInQueue().
        delegate->operationManagerDidFinishExecuteOperation(*this, operation, error);
    }
}

void STVOperationManager::operationProgressChanged(STVOperation& operation) {
    if (!isQueued(operation)) return;
    currentOperationProgress_.store(operation.operationProgress());
    if (auto delegate = this->delegate())
        delegate->didChangedOperationInformationOfOperationManager(*this);
}

void STVOperationManager::setPendingUpdate(platform::Value update, Publication publication) {
    {
        std::lock_guard<std::mutex> guard(activeSynchronization_);
        // A value other than kNone means that a call is already scheduled, and it will take the
        // newest update. A finish sets kAfterDelay and schedules the call; a start arriving before
        // it runs changes that to kNow, and the one call publishes the start.
        updateDictionary_ = std::move(update);
        // A finish and the next start (one file after another) come together: the start's
        // state is published, once, and no hold-off is set only to be withdrawn.
        if (std::exchange(pendingPublication_, publication) != Publication::kNone) return;
    }
    // The scheduled call holds only a weak reference, so it does nothing once alive_ is gone.
    std::weak_ptr<bool> alive = alive_;
    scheduler_->after(platform::Scheduler::Duration::zero(), [this, alive] {
        if (alive.lock()) publishPendingUpdate();
    });
}

void STVOperationManager::publishPendingUpdate() {
    Publication publication;
    {
        std::lock_guard<std::mutex> guard(activeSynchronization_);
        // Reset before publishing, so that an update arriving from here on schedules a call of its
        // own.
        publication = std::exchange(pendingPublication_, Publication::kNone);
    }
    if (publication == Publication::kNow) upateActiveFromDictionaryAndNotifyListners();
    if (publication == Publication::kAfterDelay)
        upateActiveFromDictionaryAndNotifyListnersAfterDelay();
}

void STVOperationManager::upateActiveFromDictionaryAndNotifyListners() {
    std::shared_ptr<const platform::Value> userInfo;
    {
        std::lock_guard<std::mutex> guard(activeSynchronization_);
        // A start published during the hold-off of the finish before it withdraws that hold-off,
        // so active_ does not drop to false between two files.
        platform::Scheduler::cancel(delayedPublication_);
        active_ = false;
        currentOperationFullLocalFilePath_.reset();
        if (updateDictionary_) {
            const auto* isActive = updateDictionary_->find(kUserInfoIsActive);
            active_ = isActive && isActive->asBool().value_or(false);
            const auto* path = updateDictionary_->find(kUserInfoCurrentProcessingFileFullLocalPath);
            // Copied before the next step moves the dictionary away, as path points into it.
            if (path && path->isText()) currentOperationFullLocalFilePath_ = *path->asText();
            userInfo = std::make_shared<const platform::Value>(std::move(*updateDictionary_));
            updateDictionary_.reset();
        }
    }
    // Posted with the lock released, so observers may ask active() or the current path.
    platform::NotificationCenter::defaultCenter().post(kCurrentProcessingFileChangedNotification,
                                                       this, std::move(userInfo));
}

void STVOperationManager::upateActiveFromDictionaryAndNotifyListnersAfterDelay() {
    std::weak_ptr<bool> alive = alive_;
    std::lock_guard<std::mutex> guard(activeSynchronization_);
    // One hold-off at a time: a later finish starts the wait anew. Until it ends, active_ and the
    // path keep their last published values.
    platform::Scheduler::cancel(delayedPublication_);
    // One second is added to the set delay: 2 s set gives a wait of 3 s, and 0 still gives 1 s.
    auto delay = std::chrono::duration_cast<platform::Scheduler::Duration>(activityStopDelay_ +
                                                                           std::chrono::seconds(1));
    delayedPublication_ = scheduler_->after(delay, [this, alive] {
        if (alive.lock()) upateActiveFromDictionaryAndNotifyListners();
    });
}
