#pragma once

#include <functional>
#include <memory>
#include <string>

class STVEventJournalEntry;
class STVFileUpdateInformationSource;

// What the event dispatcher asks of the journal's writer when a row's work has ended or the
// row is to go.
class IEventDispatcherDelegate {
  public:
    virtual ~IEventDispatcherDelegate() = default;
    virtual void removeEvent(const STVEventJournalEntry& entry) = 0;
    // Adds 1 to the row's stored retry count; the row rests behind the rows that came meanwhile.
    virtual void updateRetryCountWithEventId(const std::string& eventId) = 0;
    // The row rests as above without counting a try.
    virtual void restEventWithEventId(const std::string& eventId) = 0;
    // Applies a finished operation (of type `type`) to the file table and deletes the row.
    virtual void eventFinished(const STVEventJournalEntry& entry,
                               std::shared_ptr<STVFileUpdateInformationSource> infoSource,
                               const std::string& type) = 0;
    // Runs `then` exactly once: after the steps asked for so far have been carried out, or as
    // soon as they are dropped (nobody to carry them out, or their thread ended first).
    virtual void afterPendingSteps(std::function<void()> then) = 0;
};
