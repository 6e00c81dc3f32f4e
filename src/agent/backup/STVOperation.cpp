/*
 * Carries one operation through its states: new, executing, finishing, finished. start() and
 * cancel() agree under startLock_ on whether the work runs at all; once it runs, call-backs and
 * cancelOperation() meet in setFinishedSuccessful(), which lets one of them through. The delegate
 * hears of that end first, then the flags change, and the state observer is called last.
 */
#include "agent/backup/STVOperation.h"

#include "agent/backup/STVOperationDelegate.h"
#include "agent/backup/STVSharedState.h"

STVOperation::STVOperation() : STVOperation("Noname operation") {}

STVOperation::STVOperation(std::string name) : operationName_(std::move(name)) {
    STVSharedState::sharedState().addActiveObject(this);
}

STVOperation::~STVOperation() {
    STVSharedState::sharedState().removeActiveObject(this);
}

void STVOperation::start() {
    {
        std::lock_guard<std::mutex> guard(startLock_);
        // Cancelled before its start, the operation becomes finished without executing:
        // operationMain() is not run, and the delegate hears neither start nor finish.
        if (cancelled_.load()) {
            finished_.store(true);
        } else {
            executing_.store(true);
        }
    }
    if (finished_.load()) {
        stateChanged();
        return;
    }
    operationMain();
}

void STVOperation::cancel() {
    bool executing;
    {
        std::lock_guard<std::mutex> guard(startLock_);
        cancelled_.store(true);
        executing = executing_.load();
    }
    // Called with startLock_ released, because the base's version runs the delegate and the
    // observer.
    if (executing) cancelOperation();
}

void STVOperation::operationMain() {
    if (auto* delegate = delegate_.load()) delegate->operationDidStart(*this);
}

void STVOperation::cancelOperation() {
    setFinishedSuccessful(false, std::nullopt);
}

void STVOperation::setFinishedSuccessful(bool successful, std::optional<STVError> error) {
    // The order matters: a finish that comes before the start stops at the first test and leaves
    // finishing_ unset, so the real finish still counts.
    if (!executing_.load() || finishing_.exchange(true)) return;
    finishedSuccessful_.store(successful);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        error_ = error;
    }
    // The delegate hears the finish while the operation still counts as executing and queued.
    if (auto* delegate = delegate_.load()) delegate->operationDidFinish(*this, error);
    // Set before executing_ is cleared; the other way round isNew() would briefly be true for an
    // operation at its end.
    finished_.store(true);
    executing_.store(false);
    stateChanged();
}

void STVOperation::setOperationProgress(double progress) {
    operationProgress_.store(progress);
    if (auto* delegate = delegate_.load()) delegate->operationProgressChanged(*this);
}

std::optional<STVError> STVOperation::error() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return error_;
}

std::string STVOperation::fileId() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileId_;
}

void STVOperation::setFileId(std::string fileId) {
    std::lock_guard<std::mutex> guard(mutex_);
    fileId_ = std::move(fileId);
}

std::string STVOperation::eventId() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return eventId_;
}

void STVOperation::setEventId(std::string eventId) {
    std::lock_guard<std::mutex> guard(mutex_);
    eventId_ = std::move(eventId);
}

std::shared_ptr<STVOperationManagerDBAccessor> STVOperation::dbAccessor() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dbAccessor_;
}

void STVOperation::setDbAccessor(std::shared_ptr<STVOperationManagerDBAccessor> accessor) {
    std::lock_guard<std::mutex> guard(mutex_);
    dbAccessor_ = std::move(accessor);
}

void STVOperation::setStateObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> guard(mutex_);
    stateObserver_ = std::move(observer);
}

void STVOperation::stateChanged() {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        observer = stateObserver_;
    }
    // Called on a copy with mutex_ released, so the observer may use getters such as error(),
    // which lock it.
    if (observer) observer();
}
