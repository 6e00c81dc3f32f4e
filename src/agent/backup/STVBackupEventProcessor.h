#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/IDaemonConnection.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"
#include "platform/Value.h"

// Tells the programs that draw file badges which files may have changed state: full paths of
// scanned, created and backed-up files, and event codes for whole devices ("Removed"). They
// are posted in batches through the poster the app hands in (the IPC server's): at once when
// more than 10 paths wait or 3 s have passed since the last post, otherwise in one post at the
// end of those 3 s. Every call returns at once; the posts run on the feed's serial queue, which
// a path wakes only when its batch is due (not once for every file backed up). Without a poster
// a batch is emptied unposted.
class STVBackupEventProcessor {
  public:
    // Sends one batch, the paths under kPathsKey and the event codes under kEventsKey; called
    // on the feed's queue.
    using Poster = std::function<void(const platform::Value& userInfo)>;

    static constexpr const char* kRemovedEvent = "Removed";
    static constexpr const char* kPathsKey = kIDaemonConnectionSTVEventNotificationPathsKey;
    static constexpr const char* kEventsKey = kIDaemonConnectionSTVEventNotificationEventsKey;

    static STVBackupEventProcessor& defaultProcessor();

    // Time and later calls come from `scheduler` (empty: the main run loop's); the later calls
    // only hand the post over to the feed's queue.
    explicit STVBackupEventProcessor(std::shared_ptr<platform::Scheduler> scheduler = nullptr);
    ~STVBackupEventProcessor();
    STVBackupEventProcessor(const STVBackupEventProcessor&) = delete;
    STVBackupEventProcessor& operator=(const STVBackupEventProcessor&) = delete;

    // An empty poster drops what the feed held of the previous one.
    void setPoster(Poster poster);

    void fileBackuped(std::string path);
    void fileScanned(std::string path);
    void fileRemoved(std::string path);
    void filesScanned(std::vector<std::string> paths);
    // Appends the code and posts at once.
    void addEvent(const std::string& event);
    void flush();

    // Waits until everything asked for so far has run (not for posts scheduled later).
    void sync();

  private:
    // On the queue; `scheduled`: the post at the end of the 3 s.
    void postNotification(bool scheduled = false);

    const std::shared_ptr<platform::Scheduler> scheduler_;
    Poster poster_;                  // on the queue
    platform::Value::Array events_;  // on the queue
    std::mutex pathsLock_;           // the fields below
    // Held in the payload's own form, so that a post hands them over without a copy.
    platform::Value::Array pathsToUpdate_;
    platform::Scheduler::Clock::time_point lastUpdate_;
    bool willUpdate_ = false;
    // A post is queued: paths that come meanwhile go with it.
    bool postQueued_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Last, so it is drained first while everything else is alive.
    platform::SerialQueue queue_{"com.stovari.eventprocessor"};
};
