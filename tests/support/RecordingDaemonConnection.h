/*
 * Turns each notification into two plain string lists, appends them in arrival order and counts
 * stop requests for a test to read back. One mutex covers both records, so posting and reading may
 * happen on different threads.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/ipc/STVDaemonConnection.h"

namespace testsupport {

// An IPC server that keeps what the backup-event feed posts through it.
class RecordingDaemonConnection : public STVDaemonConnection {
  public:
    struct Post {
        std::vector<std::string> paths;
        std::vector<std::string> events;
        bool operator==(const Post&) const = default;
    };

    void postSTVEventNotificationWithObject(const platform::Value& userInfo) override {
        std::lock_guard lock(lock_);
        posts_.push_back({texts(userInfo[STVBackupEventProcessor::kPathsKey]),
                          texts(userInfo[STVBackupEventProcessor::kEventsKey])});
    }
    void stopServer() override {
        std::lock_guard lock(lock_);
        ++stops_;
    }

    // Copied under the lock, so later posts do not change a list the caller already holds.
    std::vector<Post> posts() const {
        std::lock_guard lock(lock_);
        return posts_;
    }
    int stops() const {
        std::lock_guard lock(lock_);
        return stops_;
    }

  private:
    // Items that are not text are skipped, so an array of "a", 5, "b" gives two strings; a value
    // that is not an array gives none.
    static std::vector<std::string> texts(const platform::Value& array) {
        std::vector<std::string> result;
        if (const auto* items = array.asArray()) {
            for (const auto& item : *items) {
                if (const auto* text = item.asText()) result.push_back(*text);
            }
        }
        return result;
    }

    mutable std::mutex lock_;
    std::vector<Post> posts_;
    int stops_ = 0;
};

}  // namespace testsupport
