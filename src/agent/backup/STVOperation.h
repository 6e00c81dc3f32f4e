#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connector/STVError.h"

class STVOperationDelegate;
class STVOperationManagerDBAccessor;

// One asynchronous per-file operation (backup, delete, rename). start() only sets the work
// going (operationMain); the operation stays executing until a call-back of its work ends it
// through setFinishedSuccessful(), and only that first finish counts. While the object lives it
// counts as backup work for sleep prevention.
//
// Threads: start() runs on the queue's thread, or (once takePrepared()) on the thread on which the
// operation before it ended; finishes and progress on the thread of the work's call-backs,
// cancel() on any thread. The state flags are atomic; the queue hears of
// finishing through its state observer, called after the flags changed.
class STVOperation : public std::enable_shared_from_this<STVOperation> {
  public:
    STVOperation();
    explicit STVOperation(std::string name);
    virtual ~STVOperation();
    STVOperation(const STVOperation&) = delete;
    STVOperation& operator=(const STVOperation&) = delete;

    virtual std::uint64_t bytesLoaded() const { return 0; }
    // -1: no progress known.
    virtual int percentUploaded() const { return -1; }
    virtual bool operationCausesBackup() const { return false; }

    void start();
    // Sets going what start() would begin with that may block (the file's reads), ahead, while
    // the operation before this one runs; nothing by default. It never blocks itself (it is
    // called on the thread that queued the operation, or on the one on which the operation
    // before it ended, the main run loop among them): the work goes on elsewhere, and
    // `whenMade`, if any, is called once it is made (on whichever thread made it);
    // takePrepared() says whether it is. Called at most once, before start().
    virtual void prepare(std::function<void()> whenMade) {
        if (whenMade) whenMade();
    }
    // Takes what prepare() made for start() while it is fresh (made moments ago): start() then
    // blocks on nothing, and may run on whichever thread the operation before it ended. False,
    // and what was made let go, otherwise; start() then does that work itself.
    virtual bool takePrepared() { return false; }
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    // Its end has begun: the delegate is hearing of it, or has heard.
    bool isFinishing() const { return finishing_.load(); }

    STVOperationDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(STVOperationDelegate* delegate) { delegate_.store(delegate); }
    const std::string& operationName() const { return operationName_; }
    double operationProgress() const { return operationProgress_.load(); }
    bool finishedSuccessful() const { return finishedSuccessful_.load(); }
    std::optional<STVError> error() const;

    // The file's local path, shown as the file being processed. An operation of a file holds
    // one path on the file's volume (for a move, where the file goes), resolved when it is made,
    // and this is made from it, so it is where the work finds the file; empty without a file.
    virtual std::string fullLocalFilePath() const { return {}; }
    std::string fileId() const;
    void setFileId(std::string fileId);
    std::string eventId() const;
    void setEventId(std::string eventId);
    std::shared_ptr<STVOperationManagerDBAccessor> dbAccessor() const;
    virtual void setDbAccessor(std::shared_ptr<STVOperationManagerDBAccessor> accessor);

    // Called by the queue that runs the operation, after the operation finished.
    void setStateObserver(std::function<void()> observer);

  protected:
    // The work; the base tells the delegate that the operation started.
    virtual void operationMain();
    // Stops the work; the base finishes unsuccessfully without an error.
    virtual void cancelOperation();
    // Ignored unless executing, so that only the first finish counts.
    virtual void setFinishedSuccessful(bool successful, std::optional<STVError> error);
    void setOperationProgress(double progress);
    // True while neither executing, finished nor cancelled: the time for setting fields.
    bool isNew() const { return !isExecuting() && !isFinished() && !isCancelled(); }

  private:
    void stateChanged();

    std::atomic<STVOperationDelegate*> delegate_{nullptr};
    const std::string operationName_;
    std::atomic<double> operationProgress_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> finishedSuccessful_{false};
    std::atomic<bool> finishing_{false};
    std::mutex startLock_;      // start's test of cancelled_ against cancel's test of executing_
    mutable std::mutex mutex_;  // the fields below
    std::optional<STVError> error_;
    std::string fileId_;
    std::string eventId_;
    std::shared_ptr<STVOperationManagerDBAccessor> dbAccessor_;
    std::function<void()> stateObserver_;
};
