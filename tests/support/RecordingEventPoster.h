/*
 * Hands out a callback that turns each batch into two string lists and appends them under a mutex;
 * the test reads back a copy.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/backup/STVBackupEventProcessor.h"

namespace testsupport {

// Stands in for the IPC server behind the backup-event feed: keeps every batch posted.
class RecordingEventPoster : public std::enable_shared_from_this<RecordingEventPoster> {
  public:
    struct Post {
        std::vector<std::string> paths;
        std::vector<std::string> events;
        bool operator==(const Post&) const = default;
    };

    // The callback shares ownership of the recorder, so it can still post after the test drops its
    // own pointer. The recorder must already be held by a shared_ptr, or shared_from_this() throws
    // std::bad_weak_ptr.
    STVBackupEventProcessor::Poster poster() {
        return [self = shared_from_this()](const platform::Value& userInfo) {
            std::lock_guard lock(self->lock_);
            self->posts_.push_back({texts(userInfo[STVBackupEventProcessor::kPathsKey]),
                                    texts(userInfo[STVBackupEventProcessor::kEventsKey])});
        };
    }

    std::vector<Post> posts() const {
        std::lock_guard lock(lock_);
        return posts_;
    }

  private:
    // Non-text items are dropped, so paths and events of one batch can differ in length.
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
};

}  // namespace testsupport
