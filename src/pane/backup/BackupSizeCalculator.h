#pragma once

#include <cstdint>
#include <memory>
#include <string>

class MainQueue;

// Told, on the main thread, whether some checked folder cannot be read by the user. Only a
// change is told (and the state once, after the first step).
class BackupSizeCalculatorDelegate {
  public:
    virtual ~BackupSizeCalculatorDelegate() = default;
    virtual void showMessageUnaccessibleFoldersSelected() = 0;
    virtual void hideMessageUnaccessibleFoldersSelected() = 0;
};

// Sums, on a worker thread of its own, the bytes of the folders the user checks in the volume
// settings, so that the sheet stays responsive while large trees are walked. The total is the
// sizes of the readable plain files (by lstat: a symbolic link counts with its own size) that
// lie directly in each checked folder and in every subfolder the walk reaches, hidden and
// ignored items left out at every level, minus the unchecked folders and everything in them.
// The walk is breadth-first over all checked folders together, one folder a step, and caches
// each folder's own size, so that re-checking costs listings but no sizing.
//
// Requests take effect in the order they were made: the latest check or uncheck of a folder or
// of a folder around it decides whether it counts. An uncheck takes off what was counted or
// queued before it, and a folder checked after it inside it still counts.
//
// Threads: requests and start/stop on the main thread; the worker does every change; the total
// and the two flags may be read from any thread without waiting (one step old at most). The
// worker never waits for the main thread, so releasing the calculator (which waits for the
// worker to end its step) cannot deadlock.
class BackupSizeCalculator {
  public:
    explicit BackupSizeCalculator(MainQueue& mainQueue);
    ~BackupSizeCalculator();
    BackupSizeCalculator(const BackupSizeCalculator&) = delete;
    BackupSizeCalculator& operator=(const BackupSizeCalculator&) = delete;

    // Not owned; cleared by passing nothing. Main thread only.
    void setDelegate(BackupSizeCalculatorDelegate* delegate);

    // A new worker with empty queues, an empty cache and a zero total.
    void startWorking();
    // The worker ends at its next step; requests made afterwards are never handled. Does not
    // wait.
    void stopWorking();

    // Requests to the worker; nothing while no worker runs. Paths are absolute, standardised
    // folder paths; others are ignored.
    void pathWasChecked(const std::string& path);
    void pathWasUnchecked(const std::string& path);
    void userWasUncheckedAll();

    int64_t getSummarySize() const;
    bool isWorking() const;
    // A request is pending or the walk has folders left.
    bool isCalculationInProgress() const;

    // The bytes of the readable plain files directly in the folder; 0 when it cannot be listed.
    static int64_t getFolderSizeWithoutSubfolders(const std::string& path);

  private:
    struct Worker;
    struct Running;
    struct DelegateLink;
    struct Figures;

    MainQueue& mainQueue_;
    std::shared_ptr<DelegateLink> delegate_;
    std::shared_ptr<Figures> figures_;
    std::unique_ptr<Running> running_;
};
